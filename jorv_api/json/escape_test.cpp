#include "json/escape.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

std::string Escaped(std::string_view s) {
  std::string out = "x";  // appends after what the buffer holds
  json::AppendJsonString(out, s);
  return out.substr(1);
}

TEST(JsonStrings, EscapesAsNlohmannDoes) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  const std::string plain(100, 'a');
  std::vector<std::string> cases = {"", "plain", "\"", "\\", "a\"b\\c/d", controls, "\x7f", "caf\xc3\xa9 \xe2\x82\xac",
                                    "\xf0\x9f\x98\x80", plain, plain + "\n", "\t" + plain, plain + "\"" + plain};
  // An escape at every place of a block and across the end of one.
  for (size_t at = 0; at < 40; ++at) {
    for (char c : {'"', '\\', '\x01', '\x1f', '\n'}) {
      std::string s(40, 'p');
      s[at] = c;
      cases.push_back(s);
    }
  }
  for (const auto& s : cases) EXPECT_EQ(Escaped(s), nlohmann::json(s).dump()) << nlohmann::json(s).dump();
}

TEST(JsonStrings, InvalidUtf8PassesThrough) {
  // Bytes that are not UTF-8 are written as they are, at any place of a block; escapes beside
  // them still apply.
  const std::string run(20, 'a'), bad(20, '\xc0');
  struct Case {
    std::string in, out;
  } cases[] = {{"\xff", "\"\xff\""},
               {"a\xc3", "\"a\xc3\""},
               {"\x80\x80\"", "\"\x80\x80\\\"\""},
               {run + "\xfe" + bad + "\n", "\"" + run + "\xfe" + bad + "\\n\""}};
  for (const auto& c : cases) EXPECT_EQ(Escaped(c.in), c.out);
}

}  // namespace
