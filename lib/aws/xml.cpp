#include "aws/xml.hpp"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "aws/client.hpp"

namespace aws {

namespace {

bool ContainsNoCase(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    size_t j = 0;
    while (j < needle.size() &&
           std::tolower(static_cast<unsigned char>(hay[i + j])) ==
               std::tolower(static_cast<unsigned char>(needle[j])))
      ++j;
    if (j == needle.size()) return true;
  }
  return false;
}

pugi::xml_node FindElement(pugi::xml_node node, const char* name) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    if (std::strcmp(c.name(), name) == 0) return c;
    if (pugi::xml_node f = FindElement(c, name)) return f;
  }
  return {};
}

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

}  // namespace

base::Result<XmlDoc> ParseXml(std::string_view text) {
  if (ContainsNoCase(text, "<!DOCTYPE") || ContainsNoCase(text, "<!ENTITY"))
    return {{}, base::Error("XML answer with a document type declaration refused")};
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
  std::string request_id = res.Header("x-amz-request-id");
  if (request_id.empty()) request_id = res.Header("x-amzn-RequestId");
  if (!res.body.empty()) {
    auto [doc, err] = ParseXml(res.body);
    if (!err) {
      pugi::xml_node root = doc->document_element();
      pugi::xml_node e = std::strcmp(root.name(), "Error") == 0 ? root : FindElement(root, "Error");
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
  while (node && !p.empty()) {
    size_t slash = p.find('/');
    std::string part(p.substr(0, slash));
    node = node.child(part.c_str());
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
  }
  return node.text().as_string();
}

bool ChildBool(pugi::xml_node node, const char* name) {
  return std::strcmp(node.child(name).text().as_string(), "true") == 0;
}

long long ChildInt(pugi::xml_node node, const char* name) {
  return node.child(name).text().as_llong(0);
}

double ChildDouble(pugi::xml_node node, const char* name) {
  return node.child(name).text().as_double(0);
}

}  // namespace aws
