/*
 * Pins down the exact text of error bodies, the reading of error JSON and the limits of
 * ParseUint32, mostly through tables of cases. Bodies are compared as whole strings, so a change
 * in key order, spacing or wording fails a test.
 */
#include "app/http_helpers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace {

using base::Error;
using errors::ErrorBody;
using errors::FieldError;
using errors::NewError;

// The first entry decides the shape. A coded error there gives the code object and the plain error
// after it is dropped; a missing or plain one gives a list of texts, where a coded error appears
// in its text form and missing entries are skipped.
TEST(ErrorFormat, BodiesOfHttpError) {
  Error json = NewError(10100002, "User role is not allowed to access resource.");
  struct Case {
    const char* name;
    std::vector<Error> errors;
    std::string body;
  } cases[] = {
      {"no error", {}, ""},
      {"plain", {Error("record not found")}, R"({"errors":["record not found"],"result":"FAILURE"})"},
      {"json first", {json, Error("x")},
       R"({"code":10100002,"message":"User role is not allowed to access resource.","errors":[]})"},
      {"missing first, then json", {Error(), json},
       R"({"errors":[" GENERAL CODE: 10100002\n GENERAL MESSAGE: User role is not allowed to access resource.\n"],"result":"FAILURE"})"},
      {"two plain", {Error("a"), Error(), Error("b")}, R"({"errors":["a","b"],"result":"FAILURE"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorBody(c.errors), c.body) << c.name;
}

TEST(ErrorFormat, FieldErrorsKeepOrderAndText) {
  std::vector<FieldError> f = {{10105102, "Invalid email field provided.", "email", ""},
                               {10105103, "Short.", "password", "d"}};
  Error e = NewError(f, 10105108, Error("Validation errors occurred during user creation."));
  ASSERT_NE(errors::AsJson(e), nullptr);
  EXPECT_EQ(errors::AsJson(e)->ToJson(),
            R"({"code":10105108,"message":"Validation errors occurred during user creation.","errors":[)"
            R"({"code":10105102,"message":"Invalid email field provided.","field":"email","detail":""},)"
            R"({"code":10105103,"message":"Short.","field":"password","detail":"d"}]})");
  // The text form lists the fields first and the general code last, the reverse of the JSON form
  // above.
  EXPECT_EQ(e.Text(),
            " \n CODE: 10105102\n FIELD: email\n MESSAGE: Invalid email field provided.\n DETAIL: \n"
            " \n CODE: 10105103\n FIELD: password\n MESSAGE: Short.\n DETAIL: d\n"
            " GENERAL CODE: 10105108\n GENERAL MESSAGE: Validation errors occurred during user creation.\n");
}

TEST(ErrorFormat, ReadsControllerErrorBodies) {
  auto e = errors::ErrorJson::FromJson(
      R"({"code":123,"message":"m","errors":[{"code":1,"message":"x","field":"f","detail":""}]})");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->ErrorCode, 123);
  ASSERT_EQ(e->Errors.size(), 1u);
  EXPECT_EQ(e->Errors[0].Field, "f");
  // Valid JSON is not enough: an empty object, a code given as a string and errors given as an
  // object are refused like broken text.
  for (const char* bad : {"", "[]", "{}", "nonsense", R"({"code":"1"})", R"({"code":1,"errors":{}})"}) {
    EXPECT_FALSE(errors::ErrorJson::FromJson(bad).has_value()) << bad;
  }
}

TEST(PathNumbers, Uint32Parsing) {
  struct Case {
    const char* text;
    bool ok;
    // The rows bracket the limit: 4294967295 is 2^32 - 1 and passes, the next number fails, and
    // the long run of nines shows that a value beyond 64 bits is refused, not wrapped.
    uint32_t value;
  } cases[] = {{"7", true, 7},         {"007", true, 7},     {"4294967295", true, 4294967295u},
               {"4294967296", false, 0}, {"-1", false, 0},  {"+1", false, 0},
               {"1e3", false, 0},      {"", false, 0},       {" 1", false, 0},
               {"99999999999999999999999", false, 0}};
  for (const auto& c : cases) {
    auto [v, err] = app::ParseUint32(c.text);
    EXPECT_EQ(!err, c.ok) << c.text;
    if (c.ok) EXPECT_EQ(v, c.value) << c.text;
  }
}

}  // namespace
