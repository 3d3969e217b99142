// What the library reads of files it did not write itself: image headers, SVG documents and
// the members of template archives.
#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <pugixml.hpp>
#include <sstream>

#define STBI_NO_STDIO
#include <stb_image.h>

#include "models/templates/templates.hpp"

namespace models {

base::Result<std::string> RasterDimensions(const std::string& bytes) {
  int w = 0, h = 0, comp = 0;
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  // The header alone decides: the picture itself is never decoded.
  bool isPng = bytes.size() >= 8 && bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
  bool isJpeg = bytes.size() >= 3 && bytes.compare(0, 3, "\xff\xd8\xff") == 0;
  bool isGif = bytes.size() >= 6 && (bytes.compare(0, 6, "GIF87a") == 0 || bytes.compare(0, 6, "GIF89a") == 0);
  if (!(isPng || isJpeg || isGif) ||
      !stbi_info_from_memory(data, static_cast<int>(bytes.size()), &w, &h, &comp)) {
    return {{}, utils::Error("image: unknown format")};
  }
  return {std::to_string(w) + "X" + std::to_string(h), {}};
}

namespace {

// Parses SVG text as XML without expanding entities from a document type and without loading
// anything from outside: pugixml reads no DTD and fetches nothing.
bool parseSvg(const std::string& bytes, pugi::xml_document& doc, std::string* why) {
  if (bytes.find("<!ENTITY") != std::string::npos || bytes.find("<!DOCTYPE") != std::string::npos) {
    if (why) *why = "svg: document type declarations are not accepted";
    return false;
  }
  pugi::xml_parse_result r = doc.load_buffer(bytes.data(), bytes.size(), pugi::parse_default & ~pugi::parse_escapes);
  if (!r) {
    if (why) *why = std::string("svg: ") + r.description();
    return false;
  }
  return true;
}

bool hasScript(const pugi::xml_node& n) {
  std::string name = n.name();
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name == "script" || name.ends_with(":script") || name == "foreignobject") return true;
  for (auto a = n.first_attribute(); a; a = a.next_attribute()) {
    std::string an = a.name();
    for (auto& c : an) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (an.size() > 2 && an.compare(0, 2, "on") == 0) return true;
    std::string v = a.value();
    for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((an == "href" || an.ends_with(":href")) && v.find("javascript:") != std::string::npos) return true;
  }
  for (auto c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && hasScript(c)) return true;
  }
  return false;
}

}  // namespace

bool SvgHasScript(const std::string& bytes) {
  pugi::xml_document doc;
  if (!parseSvg(bytes, doc, nullptr)) return true;
  return hasScript(doc.document_element());
}

base::Result<std::string> SvgDimensions(const std::string& bytes) {
  pugi::xml_document doc;
  std::string why;
  if (!parseSvg(bytes, doc, &why)) return {{}, utils::Error(why)};
  auto root = doc.document_element();
  if (std::string(root.name()) != "svg") return {{}, utils::Error("svg: the root element is not svg")};
  if (hasScript(root)) return {{}, utils::Error("svg: the picture holds script")};
  return {std::string(root.attribute("width").value()) + "X" + root.attribute("height").value(), {}};
}

utils::Error CheckArchive(const std::string& path, const std::string& top, int64_t maxBytes, int64_t maxMembers) {
  std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
  if (!a) return utils::Error("archive: out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_filter_none(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_format_gnutar(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 65536) != ARCHIVE_OK) {
    return utils::Error(std::string("archive: ") + archive_error_string(a.get()));
  }
  int64_t total = 0, members = 0;
  auto unsafe = [](const std::string& p) {
    if (p.empty() || p[0] == '/') return true;
    std::stringstream ss(p);
    std::string part;
    while (std::getline(ss, part, '/')) {
      if (part == "..") return true;
    }
    return false;
  };
  for (;;) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      const char* why = archive_error_string(a.get());
      return utils::Error(std::string("archive: ") + (why ? why : "damaged archive"));
    }
    if (++members > maxMembers) return utils::Error("archive: more than " + std::to_string(maxMembers) + " members");
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    if (unsafe(name)) return utils::Error("archive: member outside the folder: " + name);
    if (!top.empty()) {
      std::string clean = name;
      while (clean.compare(0, 2, "./") == 0) clean = clean.substr(2);
      if (clean == "." || clean.empty()) continue;  // the folder the archive unpacks into
      if (clean != top && clean != top + "/" && clean.compare(0, top.size() + 1, top + "/") != 0) {
        return utils::Error("archive: member outside " + top + "/: " + name);
      }
    }
    if (archive_entry_hardlink(e)) return utils::Error("archive: hard links are not accepted: " + name);
    auto type = archive_entry_filetype(e);
    if (type == AE_IFLNK) {
      const char* t = archive_entry_symlink(e);
      if (unsafe(t ? t : "")) return utils::Error("archive: link leads outside the folder: " + name);
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return utils::Error("archive: member of an unsupported kind: " + name);
    }
    total += archive_entry_size(e) > 0 ? archive_entry_size(e) : 0;
    if (total > maxBytes) return utils::Error("archive: unpacked size above the limit");
  }
  return {};
}

}  // namespace models
