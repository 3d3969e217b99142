#include "images/content.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <pugixml.hpp>
#include <unordered_set>

#define STBI_NO_STDIO
#include <stb_image.h>

#include "base/base64.hpp"

namespace images {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A reference as a browser reads it: blanks and control characters anywhere are dropped
// (they are allowed inside a scheme name), and case does not count.
std::string reduced(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f) continue;
    out += static_cast<char>(std::tolower(c));
  }
  return out;
}

const std::unordered_set<std::string_view>& allowedElements() {
  static const std::unordered_set<std::string_view> s = {
      "svg", "g", "defs", "title", "desc", "symbol", "use", "path", "rect", "circle", "ellipse", "line",
      "polyline", "polygon", "text", "tspan", "textPath", "linearGradient", "radialGradient", "stop",
      "pattern", "clipPath", "mask", "marker", "image", "style", "filter", "feBlend", "feColorMatrix",
      "feComponentTransfer", "feComposite", "feConvolveMatrix", "feDiffuseLighting", "feDisplacementMap",
      "feDistantLight", "feDropShadow", "feFlood", "feFuncA", "feFuncB", "feFuncG", "feFuncR",
      "feGaussianBlur", "feMerge", "feMergeNode", "feMorphology", "feOffset", "fePointLight",
      "feSpecularLighting", "feSpotLight", "feTile", "feTurbulence",
  };
  return s;
}

const std::unordered_set<std::string_view>& allowedAttributes() {
  static const std::unordered_set<std::string_view> s = {
      "id", "class", "style", "lang", "xml:lang", "xml:space", "version", "baseProfile", "width", "height",
      "x", "y", "x1", "y1", "x2", "y2", "cx", "cy", "r", "rx", "ry", "fx", "fy", "fr", "d", "points",
      "pathLength", "viewBox", "preserveAspectRatio", "transform", "fill", "fill-opacity", "fill-rule",
      "stroke", "stroke-width", "stroke-linecap", "stroke-linejoin", "stroke-miterlimit", "stroke-dasharray",
      "stroke-dashoffset", "stroke-opacity", "opacity", "color", "display", "visibility", "overflow",
      "font-family", "font-size", "font-weight", "font-style", "font-variant", "font-stretch", "text-anchor",
      "dominant-baseline", "alignment-baseline", "baseline-shift", "letter-spacing", "word-spacing",
      "text-decoration", "writing-mode", "dx", "dy", "rotate", "textLength", "lengthAdjust", "startOffset",
      "method", "spacing", "side", "offset", "stop-color", "stop-opacity", "gradientUnits",
      "gradientTransform", "spreadMethod", "patternUnits", "patternContentUnits", "patternTransform",
      "clip-path", "clipPathUnits", "clip-rule", "mask", "maskUnits", "maskContentUnits", "filter",
      "filterUnits", "primitiveUnits", "in", "in2", "result", "stdDeviation", "mode", "type", "values",
      "operator", "k1", "k2", "k3", "k4", "flood-color", "flood-opacity", "lighting-color", "baseFrequency",
      "numOctaves", "seed", "stitchTiles", "scale", "xChannelSelector", "yChannelSelector", "radius", "order",
      "kernelMatrix", "divisor", "bias", "targetX", "targetY", "edgeMode", "preserveAlpha",
      "specularConstant", "specularExponent", "diffuseConstant", "surfaceScale", "azimuth", "elevation",
      "pointsAtX", "pointsAtY", "pointsAtZ", "limitingConeAngle", "z", "tableValues", "slope", "intercept",
      "amplitude", "exponent", "marker-start", "marker-mid", "marker-end", "markerWidth", "markerHeight",
      "markerUnits", "refX", "refY", "orient", "shape-rendering", "image-rendering", "text-rendering",
      "color-interpolation", "color-interpolation-filters", "paint-order", "vector-effect", "mix-blend-mode",
      "isolation", "enable-background", "role", "aria-label", "aria-hidden", "focusable", "href",
      "xlink:href", "xmlns", "xmlns:xlink",
  };
  return s;
}

constexpr std::string_view kSvgNamespace = "http://www.w3.org/2000/svg";
constexpr std::string_view kXlinkNamespace = "http://www.w3.org/1999/xlink";

// Style text, in an element or an attribute, draws only: no style sheet, script or binding is
// reached from it and no reference leaves the document. Escapes are refused rather than
// decoded, since one could spell any of these.
base::Error checkStyle(std::string_view css) {
  if (css.find('\\') != std::string_view::npos) return base::Error("svg: escapes in style text are not accepted");
  const std::string r = reduced(css);
  for (std::string_view bad : {"@import", "javascript:", "vbscript:", "expression(", "behavior:", "-moz-binding",
                               "image-set(", "src(", "<"}) {
    if (r.find(bad) != std::string::npos) return base::Error("svg: style text holds " + std::string(bad));
  }
  for (size_t at = r.find("url("); at != std::string::npos; at = r.find("url(", at + 4)) {
    size_t v = at + 4;
    if (v < r.size() && (r[v] == '"' || r[v] == '\'')) ++v;
    if (v >= r.size() || r[v] != '#') return base::Error("svg: style refers outside the picture");
  }
  return {};
}

// A raster picture inlined as a data URL whose bytes are of the type it names.
bool inlineRaster(std::string_view value) {
  std::string reference;
  for (unsigned char c : value)
    if (c > 0x20 && c != 0x7f) reference += static_cast<char>(c);
  constexpr std::string_view lead = "data:image/";
  if (lower(std::string_view(reference).substr(0, lead.size())) != lead) return false;
  const auto comma = reference.find(',');
  if (comma == std::string_view::npos) return false;
  const std::string head = lower(std::string_view(reference).substr(lead.size(), comma - lead.size()));
  if (!head.ends_with(";base64")) return false;
  const Kind k = KindOf(head.substr(0, head.size() - 7));
  if (k == Kind::Unknown || k == Kind::Svg) return false;
  auto bytes = base::Base64Decode(std::string_view(reference).substr(comma + 1));
  return bytes && SniffRaster(*bytes) == k;
}

base::Error checkReference(const std::string& element, std::string_view value) {
  const std::string r = reduced(value);
  if (r.empty() || r[0] == '#') return {};
  if (element == "image" && inlineRaster(value)) return {};
  return base::Error("svg: <" + element + "> refers outside the picture");
}

base::Error checkElement(const pugi::xml_node& n) {
  const std::string name = n.name();
  if (!allowedElements().count(name)) return base::Error("svg: element <" + name + "> is not accepted");
  for (auto a = n.first_attribute(); a; a = a.next_attribute()) {
    const std::string an = a.name();
    const std::string_view v = a.value();
    if (an.starts_with("xmlns:") && an != "xmlns:xlink") {
      // A prefix declared, and none of its names accepted; its value still names no script.
      if (auto err = checkStyle(v)) return base::Error(err.Text() + " (attribute " + an + ")");
      continue;
    }
    if (!allowedAttributes().count(an)) {
      return base::Error("svg: attribute " + an + " of <" + name + "> is not accepted");
    }
    if (an == "xmlns" && v != kSvgNamespace) return base::Error("svg: the elements are not SVG");
    if (an == "xmlns:xlink" && v != kXlinkNamespace) return base::Error("svg: xlink is bound elsewhere");
    if (an == "xmlns" || an == "xmlns:xlink") continue;
    if (an == "href" || an == "xlink:href") {
      if (auto err = checkReference(name, v)) return err;
    } else if (auto err = checkStyle(v)) {
      return base::Error(err.Text() + " (attribute " + an + " of <" + name + ">)");
    }
  }
  if (name == "style") {
    for (auto c = n.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_pcdata && c.type() != pugi::node_cdata) continue;
      if (auto err = checkStyle(c.value())) return err;
    }
  }
  return {};
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || hexDigit(s[i + 1]) < 0 || hexDigit(s[i + 2]) < 0) return std::nullopt;
    out += static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2]));
    i += 2;
  }
  return out;
}

bool startsWith(std::string_view bytes, std::string_view magic) { return bytes.substr(0, magic.size()) == magic; }

}  // namespace

Kind KindOf(std::string_view declared) {
  std::string t = lower(declared.substr(0, declared.find(';')));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
  if (t.starts_with("image/")) t = t.substr(6);
  if (t == "png") return Kind::Png;
  if (t == "jpeg" || t == "jpg" || t == "pjpeg") return Kind::Jpeg;
  if (t == "gif") return Kind::Gif;
  if (t == "webp") return Kind::Webp;
  if (t == "bmp" || t == "x-ms-bmp") return Kind::Bmp;
  if (t == "x-icon" || t == "vnd.microsoft.icon" || t == "ico") return Kind::Ico;
  if (t == "svg+xml" || t == "svg") return Kind::Svg;
  return Kind::Unknown;
}

Kind SniffRaster(std::string_view b) {
  if (startsWith(b, "\x89PNG\r\n\x1a\n")) return Kind::Png;
  if (startsWith(b, "\xff\xd8\xff")) return Kind::Jpeg;
  if (startsWith(b, "GIF87a") || startsWith(b, "GIF89a")) return Kind::Gif;
  if (b.size() >= 12 && startsWith(b, "RIFF") && b.substr(8, 4) == "WEBP") return Kind::Webp;
  if (startsWith(b, "BM") && b.size() >= 14) return Kind::Bmp;
  if (startsWith(b, std::string_view("\0\0\1\0", 4)) && b.size() >= 6) return Kind::Ico;
  return Kind::Unknown;
}

namespace {

// Every element below root (root included) through checkElement, depth first without recursion:
// nesting depth is the sender's to choose. A processing instruction anywhere is refused.
base::Error checkElements(pugi::xml_node root) {
  if (!root) return base::Error("svg: the root element is not svg");
  if (std::string_view(root.name()) != "svg") return base::Error("svg: the root element is not svg");
  for (pugi::xml_node n = root; n;) {
    if (n.type() == pugi::node_element) {
      if (auto err = checkElement(n)) return err;
    } else if (n.type() == pugi::node_pi || n.type() == pugi::node_doctype || n.type() == pugi::node_declaration) {
      return base::Error("svg: processing instructions are not accepted");
    }
    if (n.type() == pugi::node_element && n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && n != root && !n.next_sibling()) n = n.parent();
    if (!n || n == root) break;
    n = n.next_sibling();
  }
  return {};
}

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// The bytes are UTF-8 and nothing else, so that every reader decodes the text this check reads:
// a byte-order mark of another encoding, an invalid or overlong sequence, a surrogate, a code
// point beyond U+10FFFF, or a control character but tab, line feed and carriage return (the
// escape that switches ISO-2022 among them, and NUL, where a reader may stop) is refused.
base::Error checkUtf8(std::string_view bytes) {
  if (bytes.starts_with(kUtf8Bom)) bytes.remove_prefix(kUtf8Bom.size());
  for (size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f)
        return base::Error("svg: the text holds a control character");
      ++i;
      continue;
    }
    size_t more = 0;
    uint32_t cp = 0, least = 0;
    if (c >= 0xc2 && c <= 0xdf) {
      more = 1, cp = c & 0x1f, least = 0x80;
    } else if (c >= 0xe0 && c <= 0xef) {
      more = 2, cp = c & 0x0f, least = 0x800;
    } else if (c >= 0xf0 && c <= 0xf4) {
      more = 3, cp = c & 0x07, least = 0x10000;
    } else {
      return base::Error("svg: the text is not UTF-8");
    }
    if (bytes.size() - i <= more) return base::Error("svg: the text is not UTF-8");
    for (size_t k = 1; k <= more; ++k) {
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      if ((b & 0xc0) != 0x80) return base::Error("svg: the text is not UTF-8");
      cp = (cp << 6) | (b & 0x3f);
    }
    if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return base::Error("svg: the text is not UTF-8");
    if (cp <= 0x9f) return base::Error("svg: the text holds a control character");
    if (cp == 0xfffe || cp == 0xffff) return base::Error("svg: the text holds a non-character");
    i += more + 1;
  }
  return {};
}

// The encoding a leading XML declaration names, read as a browser's encoding sniffer reads it
// (every "encoding" up to the first ">", its quoted value), is UTF-8 when it names one.
base::Error checkDeclaredEncoding(std::string_view bytes) {
  if (bytes.starts_with(kUtf8Bom)) bytes.remove_prefix(kUtf8Bom.size());
  if (lower(bytes.substr(0, 5)) != "<?xml") return {};
  const std::string head = lower(bytes.substr(0, bytes.find('>')));
  const auto pastBlanks = [&](size_t v) {
    while (v < head.size() && (head[v] == ' ' || head[v] == '\t' || head[v] == '\n' || head[v] == '\r')) ++v;
    return v;
  };
  for (size_t at = head.find("encoding"); at != std::string::npos; at = head.find("encoding", at + 8)) {
    size_t v = pastBlanks(at + 8);
    if (v >= head.size() || head[v] != '=') continue;  // the word elsewhere, as in a version
    v = pastBlanks(v + 1);
    if (v >= head.size() || (head[v] != '"' && head[v] != '\'')) return base::Error("svg: the encoding is not UTF-8");
    const char quote = head[v];
    const size_t end = head.find(quote, v + 1);
    if (end == std::string::npos || head.substr(v + 1, end - v - 1) != "utf-8")
      return base::Error("svg: the encoding is not UTF-8");
  }
  return {};
}

}  // namespace

base::Error CheckSvg(std::string_view bytes) {
  // A browser decodes the text as its declaration or byte-order mark says; the check reads
  // UTF-8, so only UTF-8 is taken (the default of XML when nothing is declared).
  if (auto err = checkUtf8(bytes)) return err;
  if (auto err = checkDeclaredEncoding(bytes)) return err;
  // No document type: its entities could expand without bound or name outside files.
  for (std::string_view bad : {"<!DOCTYPE", "<!ENTITY", "<!doctype", "<!entity"}) {
    if (bytes.find(bad) != std::string_view::npos) return base::Error("svg: document type declarations are not accepted");
  }
  pugi::xml_document doc;
  const unsigned opts = pugi::parse_default | pugi::parse_pi | pugi::parse_declaration | pugi::parse_doctype;
  pugi::xml_parse_result r = doc.load_buffer(bytes.data(), bytes.size(), opts, pugi::encoding_utf8);
  if (!r) return base::Error(std::string("svg: ") + r.description());
  // A reader that skips declarations and processing instructions (as a browser's may, at a
  // malformed one) must read a document too, and one that passes the same element checks.
  pugi::xml_document plain;
  pugi::xml_parse_result pr = plain.load_buffer(bytes.data(), bytes.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!pr) return base::Error(std::string("svg: ") + pr.description());
  if (auto err = checkElements(plain.document_element())) return err;
  pugi::xml_node root;
  for (auto c = doc.first_child(); c; c = c.next_sibling()) {
    switch (c.type()) {
      case pugi::node_declaration:
        // One, before all else: a reader that skips declarations must see the same document.
        if (c != doc.first_child()) return base::Error("svg: a declaration after the start");
        for (auto a = c.first_attribute(); a; a = a.next_attribute()) {
          if (lower(a.name()) == "encoding" && lower(a.value()) != "utf-8")
            return base::Error("svg: the encoding is not UTF-8");
        }
        break;
      case pugi::node_comment:
        break;
      case pugi::node_element:
        if (root) return base::Error("svg: more than one root element");
        root = c;
        break;
      case pugi::node_pcdata:
        break;
      default:  // a processing instruction could load a style sheet
        return base::Error("svg: processing instructions are not accepted");
    }
  }
  if (!root || std::string_view(root.name()) != "svg") return base::Error("svg: the root element is not svg");
  return checkElements(root);
}

base::Error CheckContent(Kind declared, std::string_view bytes) {
  switch (declared) {
    case Kind::Unknown:
      return base::Error("image: the declared type is no picture type");
    case Kind::Svg:
      return CheckSvg(bytes);
    default:
      if (SniffRaster(bytes) != declared) return base::Error("image: the content is not of the declared type");
      return {};
  }
}

base::Error CheckPictureText(std::string_view text, std::string_view encoding) {
  if (text.empty()) return {};
  const Kind byEncoding = KindOf(encoding);
  // A picture type whose bytes cannot be told is refused rather than taken on trust.
  if (byEncoding == Kind::Unknown && lower(encoding.substr(0, 6)) == "image/")
    return base::Error("image: the declared type is no picture type the server can check");
  std::optional<std::string> bytes;
  Kind declared = byEncoding;
  if (lower(text.substr(0, 5)) == "data:") {
    const auto comma = text.find(',');
    if (comma == std::string_view::npos) return base::Error("image: a data URL without its data");
    const std::string head = lower(text.substr(5, comma - 5));
    const Kind byURL = KindOf(head);
    if (byURL == Kind::Unknown) return base::Error("image: the data URL's type is no picture type");
    if (byEncoding != Kind::Unknown && byEncoding != byURL)
      return base::Error("image: the data URL's type is not the declared encoding");
    declared = byURL;
    const bool b64 = head.ends_with(";base64");
    bytes = b64 ? base::Base64Decode(text.substr(comma + 1)) : percentDecoded(text.substr(comma + 1));
    if (!bytes) return base::Error("image: the data URL's data cannot be decoded");
  } else {
    bytes = base::Base64Decode(text);
    if (!bytes) bytes = std::string(text);
  }
  if (declared != Kind::Unknown) return CheckContent(declared, *bytes);
  // With no type declared, a browser would sniff: markup of any kind must be a safe SVG.
  if (SniffRaster(*bytes) != Kind::Unknown || bytes->find('<') == std::string::npos) return {};
  return CheckSvg(*bytes);
}

base::Result<std::string> RasterDimensions(std::string_view bytes) {
  const Kind k = SniffRaster(bytes);
  int w = 0, h = 0, comp = 0;
  if ((k != Kind::Png && k != Kind::Jpeg && k != Kind::Gif) || bytes.size() > static_cast<size_t>(INT32_MAX) ||
      !stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &w, &h,
                             &comp)) {
    return {{}, base::Error("image: unknown format")};
  }
  return {std::to_string(w) + "X" + std::to_string(h), {}};
}

}  // namespace images
