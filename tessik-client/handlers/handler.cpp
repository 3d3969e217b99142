/*
 * Turns path variables into numbers, and results or errors into Answers, which Write puts into the
 * response. Serve joins these steps for a route.
 */
#include "handlers/handler.hpp"

#include <charconv>

#include "failure/failure.hpp"

namespace handlers {

base::Result<uint32_t> GetUintParam(const web::Request& r, std::string_view name) {
  auto v = r.Var(name);
  if (!v) return {0, base::Error("the parameter " + std::string(name) + " does not exist")};
  const std::string& s = *v;
  uint32_t out = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  // Tested before the conversion result, so empty or signed text is reported as invalid syntax.
  if (s.empty() || (s[0] < '0' || s[0] > '9')) {
    return {0, base::Error("strconv.ParseUint: parsing \"" + s + "\": invalid syntax")};
  }
  if (ec == std::errc::result_out_of_range)
    return {0, base::Error("strconv.ParseUint: parsing \"" + s + "\": value out of range")};
  // Text left after the digits is refused: "7x" stops at the x.
  if (ec != std::errc() || p != s.data() + s.size())
    return {0, base::Error("strconv.ParseUint: parsing \"" + s + "\": invalid syntax")};
  return {out, {}};
}

Answer HttpError(int status, const std::vector<base::Error>& errors) {
  // Tests the list, not the texts: a list holding only empty errors still gets a body.
  if (errors.empty()) return Answer{status, {}};
  std::vector<std::string> texts;
  for (const auto& e : errors)
    if (!e.Text().empty()) texts.push_back(e.Text());
  return Answer{status, failure::JSONBody(texts)};
}

Answer JSON(int status, const db::Json& j) {
  try {
    // dump() throws on text that is not valid UTF-8; the catch turns that into a 500 answer.
    return Answer{status, j.dump()};
  } catch (const std::exception& e) {
    return HttpError(500, {base::Error(e.what())});
  }
}

void Write(web::Response& w, const Answer& a) {
  if (!a.body.empty()) w.headers.Set("Content-Type", "application/json");
  w.WriteHeader(a.status);
  if (!a.body.empty()) w.Write(a.body);
}

web::Handler Serve(HandlerFunc h) {
  return [h](web::Response& w, web::Request& r) { Write(w, h(r)); };
}

}  // namespace handlers
