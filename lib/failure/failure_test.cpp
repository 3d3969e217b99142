/*
 * Runs a table of text lists through failure::JSONBody and compares each result, byte for byte,
 * with a body written out by hand.
 */
#include "failure/failure.hpp"

#include <gtest/gtest.h>

namespace {

// The exact bytes: clients and the tests of both programs compare these bodies as text.
TEST(FailureBody, Bytes) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::string body;
  };
  // The NUL case gives its length, 3, because a plain literal would end at "a". Byte 0x7f is
  // expected unescaped, since JSON demands escapes only below 0x20.
  const Case cases[] = {
      {"no text", {}, R"({"errors":[],"result":"FAILURE"})"},
      {"texts in order, empty one kept",
       {"GetClusters is not available", "", "second"},
       R"({"errors":["GetClusters is not available","","second"],"result":"FAILURE"})"},
      {"escapes", {"a\"b\\c/d\ne\tf\x01g\x7f"}, R"({"errors":["a\"b\\c/d\ne\tf\u0001g)" "\x7f" R"("],"result":"FAILURE"})"},
      {"NUL inside a text", {std::string("a\0b", 3)}, R"({"errors":["a\u0000b"],"result":"FAILURE"})"},
      {"UTF-8 kept as it is", {"caf\xc3\xa9 \xe2\x82\xac"}, "{\"errors\":[\"caf\xc3\xa9 \xe2\x82\xac\"],\"result\":\"FAILURE\"}"},
      {"bytes that are not UTF-8 become U+FFFD",
       {"bad \xff here", "cut \xc3"},
       "{\"errors\":[\"bad \xef\xbf\xbd here\",\"cut \xef\xbf\xbd\"],\"result\":\"FAILURE\"}"},
  };
  // The case name is printed on a mismatch, and the remaining cases still run.
  for (const auto& c : cases) EXPECT_EQ(failure::JSONBody(c.texts), c.body) << c.name;
}

}  // namespace
