/*
 * Checks both Base64 variants against known pairs and against malformed texts.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Base64, StandardPaddedBothWays) {
  struct Case {
    const char* plain;
    const char* coded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base::Base64Encode(c.plain), c.coded);
    auto back = base::Base64Decode(c.coded);
    ASSERT_TRUE(back.has_value()) << c.coded;
    EXPECT_EQ(*back, c.plain);
  }
  // In order: two lengths that are no multiple of 4, too much padding, a character after '=', one
  // outside the alphabet, and the URL alphabet.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zg=a", "Zm9v!A==", "-_8="}) {
    EXPECT_FALSE(base::Base64Decode(bad).has_value()) << bad;
  }
}

TEST(Base64, UrlUnpaddedCanonical) {
  EXPECT_EQ(base::Base64UrlEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(*base::Base64UrlDecode("-_8"), "\xfb\xff");
  // In order: non-zero leftover bits, an impossible length, the standard alphabet, and padding.
  for (const char* bad : {"Zh", "Z", "+/8", "Zg=="}) EXPECT_FALSE(base::Base64UrlDecode(bad).has_value()) << bad;
}

}  // namespace
