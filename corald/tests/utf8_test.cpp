// The repair of node text before it becomes JSON: what counts as valid UTF-8, where each
// replacement character goes, and that the result is always text jansson takes.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <jansson.h>

#include "utf8.h"

namespace {

struct Case {
	const char *in;
	const char *out; /* nullptr: valid, returned as it is */
};

#define R "\xef\xbf\xbd" /* U+FFFD */

const Case cases[] = {
    {"", nullptr},
    {"model=zk cpus=4", nullptr},
    {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", nullptr}, /* 2, 3, 4 bytes, U+10FFFF */
    {"a\xff!", "a" R "!"},
    {"\x80\xbf", R R},             /* lone continuation bytes, one each */
    {"\xc0\xaf", R R},             /* overlong "/": C0 never starts a sequence */
    {"\xe0\x80\xaf", R R R},       /* overlong three-byte form */
    {"\xed\xa0\x80", R R R},       /* a surrogate */
    {"\xf4\x90\x80\x80", R R R R}, /* above U+10FFFF */
    {"\xf5\x80", R R},
    {"x\xe2\x82", "x" R}, /* cut off at the end: one for the subpart */
    {"\xe2\x82y", R "y"}, /* cut off before an ASCII byte, which is kept */
    {"\xf0\x9f\x98 ok", R " ok"},
    {"\xe2\x82\xe2\x82\xac", R "\xe2\x82\xac"}, /* a bad start, then a good sequence kept whole */
};

TEST(Utf8, BadSequencesBecomeOneReplacementEach)
{
	for (const Case &c : cases) {
		SCOPED_TRACE(c.in);
		char *owned = reinterpret_cast<char *>(1);
		const char *got = utf8_sanitize(c.in, &owned);
		ASSERT_NE(got, nullptr);
		if (c.out == nullptr) {
			EXPECT_EQ(got, c.in);
			EXPECT_EQ(owned, nullptr);
			EXPECT_EQ(utf8_valid(c.in), 1);
		} else {
			EXPECT_EQ(utf8_valid(c.in), 0);
			EXPECT_EQ(owned, got);
			EXPECT_STREQ(got, c.out);
		}
		EXPECT_EQ(utf8_valid(got), 1);
		json_t *s = json_string(got);
		EXPECT_NE(s, nullptr);
		json_decref(s);
		free(owned);
	}
}

TEST(Utf8, AgreesWithJanssonOnEveryTwoByteText)
{
	/* every lead byte with every follower: whatever jansson refuses is what we call invalid */
	for (int a = 1; a < 256; a++)
		for (int b = 0; b < 256; b++) {
			char text[3] = {(char)a, (char)b, 0};
			json_t *s = json_string(text);
			EXPECT_EQ(utf8_valid(text), s != nullptr) << std::hex << a << " " << b;
			json_decref(s);
		}
}

} // namespace
