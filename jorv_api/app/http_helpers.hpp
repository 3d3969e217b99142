// Writing answers (errors and JSON bodies) and reading route path variables.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/errors.hpp"

namespace web {
class Request;
class Response;
}  // namespace web

namespace app {

// Writes status and ErrorBody(errors). The JSON content type comes from the middleware chain.
void HttpError(web::Response& w, int status, std::initializer_list<base::Error> errors = {});
void HttpError(web::Response& w, int status, const std::vector<base::Error>& errors);

// Writes status and a JSON body (compact).
void WriteJSON(web::Response& w, int status, const std::string& body);

// Parses an unsigned decimal below 2^32: digits only (leading zeros allowed), no sign or blanks.
base::Result<uint32_t> ParseUint32(std::string_view text);

// The named path variable of the matched route as a number below 2^32, or an error
// ("the parameter <name> does not exist", or the parse error that names the text).
base::Result<uint32_t> GetUintParam(const web::Request& r, std::string_view name);
// The named path variable as matched, or the "does not exist" error.
base::Result<std::string> GetStringParam(const web::Request& r, std::string_view name);

}  // namespace app
