/*
 * Writes error and JSON answers and turns route variables into strings or 32-bit numbers. The
 * writers send the status before the body; the readers write nothing and hand failures back as
 * error results for their caller to answer.
 */
#include "app/http_helpers.hpp"

#include <nlohmann/json.hpp>

namespace app {

using ojson = nlohmann::ordered_json;

base::Result<uint32_t> ParseUint32(std::string_view text) {
  if (text.empty()) return {0, base::Error("invalid syntax: empty number")};
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return {0, base::Error("parsing \"" + std::string(text) + "\": invalid syntax")};
    }
    // The 64-bit total cannot wrap: it is at most 4294967295 before this step, so at most
    // 42949672959 after it, and the range check then ends the loop. "4294967296" fails at its last
    // digit.
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xffffffffULL) {
      return {0, base::Error("parsing \"" + std::string(text) + "\": value out of range")};
    }
  }
  return {static_cast<uint32_t>(v), base::Error()};
}

}  // namespace app

// --- the parts that meet the HTTP layer -------------------------------------------------------

#include "web/web.hpp"

namespace app {

void HttpError(web::Response& w, int status, std::initializer_list<base::Error> errors) {
  w.WriteHeader(status);
  std::string body = errors::ErrorBody(errors);
  // An empty error list gives an empty body, and the answer is then the status alone.
  if (!body.empty()) w.Write(body);
}

void HttpError(web::Response& w, int status, const std::vector<base::Error>& errors) {
  w.WriteHeader(status);
  std::string body = errors::ErrorBody(errors);
  if (!body.empty()) w.Write(body);
}

void WriteJSON(web::Response& w, int status, const std::string& body) {
  w.WriteHeader(status);
  w.Write(body);
}

base::Result<uint32_t> GetUintParam(const web::Request& r, std::string_view name) {
  auto v = r.Var(name);
  if (!v) return {0, base::Error("the parameter " + std::string(name) + " does not exist")};
  auto [n, err] = ParseUint32(*v);
  if (err) return {0, base::Error("strconv.ParseUint: " + err.Text())};
  return {n, base::Error()};
}

base::Result<std::string> GetStringParam(const web::Request& r, std::string_view name) {
  auto v = r.Var(name);
  if (!v) return {"", base::Error("the parameter " + std::string(name) + " does not exist")};
  return {*v, base::Error()};
}

}  // namespace app
