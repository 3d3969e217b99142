// The SVG check that guards every logo a browser is served: whatever it takes holds no script
// element, no event attribute, no animation and no script reference in any spelling, and is
// text that every reader decodes alike: UTF-8 declared or none, no byte that UTF-8 never holds,
// no control character but blanks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "images/content.hpp"

namespace {

std::string reduced(std::string_view s) {
  std::string out;
  for (unsigned char c : s)
    if (c > 0x20 && c != 0x7f) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

bool forbidden(const pugi::xml_node& n) {
  std::string name = reduced(n.name());
  if (name.find("script") != std::string::npos || name == "foreignobject" || name.rfind("animate", 0) == 0 ||
      name == "set")
    return true;
  for (auto a = n.first_attribute(); a; a = a.next_attribute()) {
    std::string an = reduced(a.name());
    if (an.rfind("on", 0) == 0) return true;
    std::string v = reduced(a.value());
    if (an == "href" || an == "xlink:href") {
      if (!v.empty() && v[0] != '#' && v.rfind("data:image/", 0) != 0) return true;
    } else if (v.find("javascript:") != std::string::npos || (an == "style" && v.find("@import") != std::string::npos)) {
      return true;
    }
  }
  return false;
}

bool plainText(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f || c == 0xc0 || c == 0xc1 || c >= 0xf5)
      return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (images::CheckSvg(text)) return 0;
  if (!plainText(text)) std::abort();  // taken, yet not UTF-8 or holding a control character
  pugi::xml_document doc;
  if (!doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_declaration, pugi::encoding_utf8))
    std::abort();  // taken, yet no XML
  if (auto d = doc.first_child(); d.type() == pugi::node_declaration) {
    std::string enc = reduced(d.attribute("encoding").value());
    if (!enc.empty() && enc != "utf-8") std::abort();  // taken in another encoding
  }
  struct Walker : pugi::xml_tree_walker {
    bool bad = false;
    bool for_each(pugi::xml_node& n) override {
      if (n.type() == pugi::node_element && forbidden(n)) bad = true;
      if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata) {
        if (reduced(n.parent().name()) == "style" && reduced(n.value()).find("@import") != std::string::npos)
          bad = true;
      }
      return !bad;
    }
  } w;
  doc.traverse(w);
  if (w.bad || forbidden(doc.document_element())) std::abort();
  return 0;
}
