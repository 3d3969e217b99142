// The JSON body of a refused or failed request that carries plain texts, the one both programs
// answer with:
//
//   failure::JSONBody({"The server is busy, try again later."})
//     == R"({"errors":["The server is busy, try again later."],"result":"FAILURE"})"
//
// Compact, keys in that order; each text a JSON string (bytes that are not UTF-8 become U+FFFD,
// so any text makes a valid body). Which texts go in (empty ones, absent errors) is the caller's
// choice. No HTTP here: the writer is small enough for the fuzzers and tools to link alone.
#pragma once

#include <string>
#include <vector>

namespace failure {

std::string JSONBody(const std::vector<std::string>& texts);

}  // namespace failure
