/*
 * Builds an insertion-ordered object and dumps it with bad UTF-8 replaced, where the strict mode
 * would throw.
 */
#include "failure/failure.hpp"

#include <nlohmann/json.hpp>

namespace failure {

std::string JSONBody(const std::vector<std::string>& texts) {
  nlohmann::ordered_json j;
  j["errors"] = texts;
  j["result"] = "FAILURE";
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace failure
