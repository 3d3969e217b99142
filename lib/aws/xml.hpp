// XML answers of the query protocol and of S3: parsing without any document type or entity
// expansion, the error bodies of the three XML dialects, and small readers.
#pragma once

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
// are decoded.
base::Result<XmlDoc> ParseXml(std::string_view text);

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
