// XML answers of the query protocol and of S3: parsing without any document type or entity
// expansion, the error bodies of the three XML dialects, and small readers.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "aws/http.hpp"
#include "base/error.hpp"

namespace aws {

using XmlDoc = std::shared_ptr<pugi::xml_document>;

// Parses an answer. A document with a document type declaration is refused (no DTD, no entity
// of its own can be expanded); only XML's five predefined entities and character references
// are decoded. What the parse may cost is bounded before anything is built: an answer nested
// deeper than kMaxXmlDepth, or of more nodes (elements, attributes, texts) than
// MaxXmlNodes(its bytes), is refused with a PeerFault (an unusable answer), so that the tree of
// any answer takes at most a fixed 16 MiB plus twice its bytes.
base::Result<XmlDoc> ParseXml(std::string_view text);

inline constexpr size_t kMaxXmlDepth = 64;
// A node of the tree takes 64 bytes: any answer may have 256 Ki of them, and one more for
// every 32 bytes of its text (AWS's own answers have one for every 10 to 40 bytes).
inline constexpr size_t MaxXmlNodes(size_t bytes) { return (size_t{1} << 18) + bytes / 32; }

// The error of a non-2xx answer: the <Error> element of EC2's <Response><Errors>, of the
// <ErrorResponse> of IAM and STS, or S3's root <Error>; its Code and Message, and the request
// ID. An answer without a readable error body (HEAD, a proxy's page) gets a code from its
// status: "NotFound", "Forbidden", "BadRequest", ... and the status line's sense as message.
base::Error DecodeXmlError(const HttpResponse& res);

// The text of the first child element called `name` (empty when there is none).
std::string ChildText(pugi::xml_node node, const char* name);
// The text at a slash-separated path of child elements ("attachment/instanceId").
std::string PathText(pugi::xml_node node, const char* path);
bool ChildBool(pugi::xml_node node, const char* name);
long long ChildInt(pugi::xml_node node, const char* name);
double ChildDouble(pugi::xml_node node, const char* name);

}  // namespace aws
