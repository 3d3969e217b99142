/*
 * Reads numeric path variables and writes JSON replies, with failures of parsing returned as
 * errors rather than thrown.
 */
#include "utils/answers.hpp"

#include <charconv>

namespace utils {

base::Result<uint32_t> GetUintParam(const web::Request& r, std::string_view name) {
  auto v = r.Var(name);
  if (!v) return {0, base::Error("the parameter " + std::string(name) + " does not exist")};
  const std::string& s = *v;
  uint32_t out = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  // This test comes before the range test, so an empty text or a sign is a syntax error.
  if (s.empty() || (s[0] < '0' || s[0] > '9')) {
    return {0, base::Error("strconv.ParseUint: parsing \"" + s + "\": invalid syntax")};
  }
  // "4294967296" is one past the 32-bit maximum and ends here, while "12a" parses as 12 but stops
  // short of the end and fails below.
  if (ec == std::errc::result_out_of_range)
    return {0, base::Error("strconv.ParseUint: parsing \"" + s + "\": value out of range")};
  if (ec != std::errc() || p != s.data() + s.size())
    return {0, base::Error("strconv.ParseUint: parsing \"" + s + "\": invalid syntax")};
  return {out, {}};
}

void HttpError(web::Response& w, int status, const std::vector<base::Error>& errors) {
  std::vector<std::string> texts;
  for (const auto& e : errors)
    if (!e.Text().empty()) texts.push_back(e.Text());
  // Decided by the list given, not by the texts kept: a list of only empty errors still gets the
  // JSON body.
  if (errors.empty()) {
    w.WriteHeader(status);
    return;
  }
  w.headers.Set("Content-Type", "application/json");
  web::WriteJSONFailure(w, status, texts);
}

void WriteJSON(web::Response& w, int status, const std::string& body) {
  w.headers.Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body);
}

}  // namespace utils
