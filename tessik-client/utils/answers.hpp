// The answers of the REST API: the error reply and the reader of path variables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "web/web.hpp"

namespace utils {

// The named path variable as an unsigned decimal number of at most 32 bits.
base::Result<uint32_t> GetUintParam(const web::Request& r, std::string_view name);

// Writes the status and, when any error is given, {"errors": [texts], "result": "FAILURE"}
// (empty texts left out).
void HttpError(web::Response& w, int status, const std::vector<base::Error>& errors);

// Writes the status and a JSON body.
void WriteJSON(web::Response& w, int status, const std::string& body);

}  // namespace utils
