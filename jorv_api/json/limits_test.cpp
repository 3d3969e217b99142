/*
 * Runs texts at and just past the nesting limit through DepthWithin, both parsers and
 * ParseBodyObject, whose error text must name the limit.
 */
#include "json/limits.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/body.hpp"

namespace {

// For example, nested(2, "1") is "[[1]]".
std::string nested(size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(JsonLimits, NestingDeeperThanTheLimitIsNotRead) {
  // The mixed case opens 40 + 30 = 70 levels and fails at the 65th; the last one reaches 1 + 63 =
  // 64 and passes.
  struct Case {
    std::string text;
    bool read;
  } cases[] = {
      {nested(64), true},
      {nested(65), false},
      {nested(1000000), false},
      {std::string(40, '{') + "\"a\":" + nested(30, "1"), false},  // objects and lists count alike
      // Brackets in strings, escaped quotes included, are text.
      {"[\"" + std::string(200, '[') + "\\\"" + std::string(200, '{') + "\"]", true},
      {"{\"k\":\"\\\\\"," + std::string("\"l\":") + nested(63) + "}", true},
  };
  for (const auto& c : cases) {
    // Cut short because one case is two million characters long.
    SCOPED_TRACE(c.text.substr(0, 80));
    EXPECT_EQ(json::DepthWithin(c.text), c.read);
    EXPECT_EQ(json::Parse(c.text).is_discarded(), !c.read);
    EXPECT_EQ(json::ParseOrdered(c.text).is_discarded(), !c.read);
  }
}

TEST(JsonLimits, ABodyNestedTooDeepIsRefusedWithItsReason) {
  auto [obj, err] = json::ParseBodyObject("{\"a\":" + nested(100) + "}");
  EXPECT_EQ(err.Text(), "the JSON nests deeper than 64 levels");
  auto ok = json::ParseBodyObject("{\"a\":" + nested(10) + "}");
  EXPECT_FALSE(ok.err) << ok.err.Text();
}

}  // namespace
