/*
 * Runs two tables of cases, one through the building and writing of answers, the other through the
 * reading of path variables. No server is needed, as requests and responses are made directly.
 */
#include "handlers/handler.hpp"

#include <gtest/gtest.h>

namespace handlers {
namespace {

TEST(Handler, AnswersAreWrittenAsStatusAloneOrJSON) {
  struct Case {
    const char* name;
    Answer answer;
    int status;
    const char* content_type;
    // Null when only the beginning of the body is compared.
    const char* body;
  } cases[] = {
      {"no error", HttpError(404, {}), 404, "", ""},
      {"errors", HttpError(500, {base::Error("a"), base::Error(""), base::Error("b")}), 500, "application/json",
       R"({"errors":["a","b"],"result":"FAILURE"})"},
      {"value", JSON(202, db::Json{{"version", "2.4.1"}}), 202, "application/json", R"({"version":"2.4.1"})"},
      {"value that cannot be encoded", JSON(200, db::Json("\xff")), 500, "application/json",
       nullptr},  // the encoder's text
  };
  for (const Case& c : cases) {
    // A new response for each case, so that no header or body carries over from the one before.
    web::Response w;
    Write(w, c.answer);
    EXPECT_EQ(w.Status(), c.status) << c.name;
    EXPECT_EQ(w.headers.Get("Content-Type"), c.content_type) << c.name;
    // The byte 0xff is not valid UTF-8, so that case meets the JSON library's error 316; only its
    // prefix is fixed here.
    if (c.body)
      EXPECT_EQ(w.Body(), c.body) << c.name;
    else
      EXPECT_EQ(w.Body().rfind(R"({"errors":["[json.exception.type_error.316])", 0), 0u) << c.name << ": " << w.Body();
  }
}

// The limit is tested from both sides: 4294967295 is the largest 32-bit value, and one more is out
// of range.
TEST(Handler, PathVariablesAreUnsigned32BitDecimals) {
  struct Case {
    const char* text;  // nullptr: the route has no such variable
    uint32_t value;
    const char* error;
  } cases[] = {
      {"7", 7, ""},
      {"007", 7, ""},
      {"4294967295", 4294967295u, ""},
      {"4294967296", 0, "strconv.ParseUint: parsing \"4294967296\": value out of range"},
      {"abc", 0, "strconv.ParseUint: parsing \"abc\": invalid syntax"},
      {"", 0, "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"-1", 0, "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"+1", 0, "strconv.ParseUint: parsing \"+1\": invalid syntax"},
      {"1x", 0, "strconv.ParseUint: parsing \"1x\": invalid syntax"},
      {nullptr, 0, "the parameter message_id does not exist"},
  };
  for (const Case& c : cases) {
    web::Request r;
    // A null text leaves the variable unset, which gives a different error from one set to "".
    if (c.text) r.SetVar("message_id", c.text);
    auto [v, err] = GetUintParam(r, "message_id");
    EXPECT_EQ(err.Text(), c.error) << (c.text ? c.text : "(none)");
    // Failures also have to return 0.
    EXPECT_EQ(v, c.value) << (c.text ? c.text : "(none)");
  }
}

}  // namespace
}  // namespace handlers
