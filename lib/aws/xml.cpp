/*
 * Turns an XML answer into a pugixml tree, or into an error when the text is malformed, declares a
 * document type or would cost too much to hold. ParseXml first counts nodes and depth with
 * MeasureXml, then looks for a declaration, and only then lets pugixml build the tree.
 * DecodeXmlError sends the body of a failed request through the same steps and falls back to a
 * code made from the HTTP status when it finds no usable error element. The small readers at the
 * end take a node of such a tree and yield an empty, false or zero value where the element is
 * missing.
 */
#include "aws/xml.hpp"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "aws/client.hpp"

namespace aws {

namespace {

// Whether `needle`, whose first two characters have no case ("<!"), is in `hay` in any case.
bool ContainsNoCase(std::string_view hay, std::string_view needle) {
  const char* p = hay.data();
  const char* const end = p + hay.size();
  // Jumps from one '<' to the next. The length test comes before p[1] is read, and too short a
  // remainder ends the search, since a later match would have even less room.
  while ((p = static_cast<const char*>(std::memchr(p, needle[0], static_cast<size_t>(end - p))))) {
    if (static_cast<size_t>(end - p) < needle.size()) return false;
    if (p[1] == needle[1] && strncasecmp(p, needle.data(), needle.size()) == 0) return true;
    ++p;
  }
  return false;
}

// Searches depth first in document order: a child is compared before its own descendants, and
// those before its next sibling. The node passed in is not compared itself. Each level costs one
// recursive call, which kMaxXmlDepth bounds for trees from ParseXml.
pugi::xml_node FindElement(pugi::xml_node node, const char* name) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    if (std::strcmp(c.name(), name) == 0) return c;
    if (pugi::xml_node f = FindElement(c, name)) return f;
  }
  return {};
}

// A status outside the list keeps its number in the code, so 502 gives "HTTP502".
std::string StatusCode(long status) {
  switch (status) {
    case 301: return "PermanentRedirect";
    case 400: return "BadRequest";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 409: return "Conflict";
    case 412: return "PreconditionFailed";
    case 429: return "TooManyRequestsException";
    case 500: return "InternalError";
    case 503: return "ServiceUnavailable";
    default: return "HTTP" + std::to_string(status);
  }
}

// The nodes that parsing `text` would make (elements, attributes, texts, CDATA sections) and
// how deep its elements nest, counted by one pass over the text. It errs only upwards on a
// broken document (which the parser then refuses anyway); past `stop_at_nodes` nodes or
// `stop_at_depth` levels the count ends early.
struct XmlShape {
  size_t nodes = 0;
  size_t depth = 0;
};

// The characters of a tag that need no closer look: all but quotes, '=', '>' and blanks.
constexpr auto kNameChar = [] {
  std::array<bool, 256> a{};
  // '/' stays true, so the fast path of MeasureXml also records it in `last`, by which a
  // self-closing tag is recognised.
  for (int c = 0; c < 256; ++c) a[c] = !(c == '"' || c == '\'' || c == '=' || c == '>' || c == ' ' || c == '\t' ||
                                         c == '\n' || c == '\r');
  return a;
}();

// For example `<r><a b="x>y"/>t</r>` gives 4 nodes (r, a, b and the text t) and a depth of 2.
XmlShape MeasureXml(std::string_view t, size_t stop_at_nodes, size_t stop_at_depth) {
  XmlShape out;
  size_t depth = 0;
  const char* p = t.data();
  const char* const end = p + t.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  auto past = [&](const char* from, std::string_view mark) {
    // An unclosed comment, CDATA section or tag swallows the rest of the text, which ends the
    // scan.
    size_t at = std::string_view(from, static_cast<size_t>(end - from)).find(mark);
    return at == std::string_view::npos ? end : from + at + mark.size();
  };
  // With <= a count that ends early is already past its bound, so the caller's > comparison sees
  // it. The test runs between tokens only: a tag with many attributes is still counted to its end.
  while (p < end && out.nodes <= stop_at_nodes && out.depth <= stop_at_depth) {
    const char* lt = static_cast<const char*>(std::memchr(p, '<', static_cast<size_t>(end - p)));
    if (!lt) lt = end;
    if (std::find_if_not(p, lt, blank) != lt) ++out.nodes;  // a text
    if (lt == end) break;
    std::string_view rest(lt, static_cast<size_t>(end - lt));
    if (rest.starts_with("<!--")) {
      p = past(lt + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      ++out.nodes;
      p = past(lt + 9, "]]>");
    } else if (rest.starts_with("<?") || rest.starts_with("<!") || rest.starts_with("</")) {
      // The guard keeps a stray closing tag from wrapping the unsigned depth round.
      if (rest[1] == '/' && depth > 0) --depth;
      p = past(lt + 1, ">");
    } else {
      // A start tag: the element, each attribute (an '=' outside quoted values), and whether
      // it closes itself.
      ++out.nodes;
      // The peak is taken before the tag's end is known, so a self-closing element counts as a
      // level too.
      out.depth = std::max(out.depth, ++depth);
      const char* q = lt + 1;
      char last = 0;
      while (q < end && *q != '>') {
        const char c = *q;
        if (kNameChar[static_cast<unsigned char>(c)]) {  // most of a tag: its names
          last = c;
          ++q;
          continue;
        }
        // A quoted value is skipped whole, so a '>' inside it does not end the tag. Without a
        // closing quote the tag runs to the end of the text.
        if (c == '"' || c == '\'') {
          const char* close = static_cast<const char*>(std::memchr(q + 1, c, static_cast<size_t>(end - q - 1)));
          q = close ? close + 1 : end;
          last = c;
          continue;
        }
        if (c == '=') ++out.nodes;
        if (!blank(c)) last = c;
        ++q;
      }
      if (last == '/') --depth;
      p = q < end ? q + 1 : end;
    }
  }
  return out;
}

}  // namespace

base::Result<XmlDoc> ParseXml(std::string_view text) {
  const size_t max_nodes = MaxXmlNodes(text.size());
  XmlShape shape = MeasureXml(text, max_nodes, kMaxXmlDepth);
  // Both bounds yield a PeerFault, which DecodeXmlError passes on. The plain errors further down
  // make it fall back to the HTTP status instead.
  if (shape.depth > kMaxXmlDepth)
    return {{}, BrokenAnswer("XML answer nested deeper than " + std::to_string(kMaxXmlDepth) + " elements")};
  if (shape.nodes > max_nodes)
    return {{}, BrokenAnswer("XML answer of more than " + std::to_string(max_nodes) + " nodes in " +
                             std::to_string(text.size()) + " bytes")};
  // The words are matched anywhere in the text, so a comment or CDATA section that contains them
  // is refused as well.
  if (ContainsNoCase(text, "<!DOCTYPE") || ContainsNoCase(text, "<!ENTITY"))
    return {{}, base::Error("XML answer with a document type declaration refused")};
  // pugixml nodes are mere handles into their document, so code that keeps a node must keep this
  // pointer as well.
  auto doc = std::make_shared<pugi::xml_document>();
  // parse_default has no parse_doctype; escapes cover the predefined entities only.
  pugi::xml_parse_result r = doc->load_buffer(text.data(), text.size(),
                                              pugi::parse_default & ~pugi::parse_doctype,
                                              pugi::encoding_utf8);
  if (!r) return {{}, base::Error(std::string("XML answer not readable: ") + r.description())};
  if (!doc->document_element()) return {{}, base::Error("XML answer without a root element")};
  return {std::move(doc), {}};
}

base::Error DecodeXmlError(const HttpResponse& res) {
  // The header's ID is only a fallback: one found in the body wins.
  std::string request_id = res.Header("x-amz-request-id");
  if (request_id.empty()) request_id = res.Header("x-amzn-RequestId");
  if (!res.body.empty()) {
    auto [doc, err] = ParseXml(res.body);
    if (err.As<PeerFault>()) return err;  // an answer too costly to read is no refusal either
    if (!err) {
      pugi::xml_node root = doc->document_element();
      // FindElement looks below the root only, so a root that is itself <Error> needs its own
      // test.
      pugi::xml_node e = std::strcmp(root.name(), "Error") == 0 ? root : FindElement(root, "Error");
      // An <Error> without a Code is treated like an unreadable body and gets the status's code.
      if (e && !ChildText(e, "Code").empty()) {
        std::string rid = ChildText(root, "RequestID");
        if (rid.empty()) rid = ChildText(root, "RequestId");
        if (rid.empty()) rid = ChildText(e, "RequestId");
        if (rid.empty()) rid = request_id;
        return MakeAwsError(res.status, ChildText(e, "Code"), ChildText(e, "Message"), rid);
      }
    }
  }
  return MakeAwsError(res.status, StatusCode(res.status),
                      "HTTP status " + std::to_string(res.status), request_id);
}

std::string ChildText(pugi::xml_node node, const char* name) {
  return node.child(name).text().as_string();
}

std::string PathText(pugi::xml_node node, const char* path) {
  std::string_view p = path;
  // "n/m" steps to child n, then to m. A missing step leaves a null node, which ends the loop and
  // reads as empty text; an empty path reads the node's own text.
  while (node && !p.empty()) {
    size_t slash = p.find('/');
    std::string part(p.substr(0, slash));
    node = node.child(part.c_str());
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
  }
  return node.text().as_string();
}

bool ChildBool(pugi::xml_node node, const char* name) {
  // Only the exact text "true" counts; "True", "1" or a missing element give false.
  return std::strcmp(node.child(name).text().as_string(), "true") == 0;
}

long long ChildInt(pugi::xml_node node, const char* name) {
  // A missing element gives 0, so callers cannot tell it from a written 0.
  return node.child(name).text().as_llong(0);
}

double ChildDouble(pugi::xml_node node, const char* name) {
  return node.child(name).text().as_double(0);
}

}  // namespace aws
