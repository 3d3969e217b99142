// The number readers shared by corald and rawctl: where a whole reading ends, what a sign,
// a "0x" prefix and overflow do, and what the lenient readers make of junk.
#include <gtest/gtest.h>

#include <stdint.h>

#include "numparse.h"

namespace {

// One row serves both unsigned readers. They share the value, which is compared only for a reader
// whose expected result is 0.
struct UCase {
	const char *text;
	int base;
	unsigned long long max;
	int whole_rc, lead_rc;    /* num_whole_u, num_lead_u */
	unsigned long long value; /* when a reader succeeds */
};

// The leading reader stops at the first character that is no digit: "0x" in base 16 gives 0, read
// from the "0" alone. Overflow is no such stop: 4294967296 with a 32-bit maximum fails in both
// readers and is not cut to 429496729.
const UCase ucases[] = {
    {"123", 10, UINT64_MAX, 0, 0, 123},
    {"123x", 10, UINT64_MAX, -1, 0, 123},
    {"", 10, UINT64_MAX, -1, -1, 0},
    {"x1", 10, UINT64_MAX, -1, -1, 0},
    {"+5", 10, UINT64_MAX, -1, -1, 0},
    {"-0", 10, UINT64_MAX, -1, -1, 0},
    {" 5", 10, UINT64_MAX, -1, -1, 0},
    {"18446744073709551615", 10, UINT64_MAX, 0, 0, UINT64_MAX},
    {"18446744073709551616", 10, UINT64_MAX, -1, -1, 0},
    {"4294967296", 10, UINT32_MAX, -1, -1, 0},
    {"ab", 10, UINT64_MAX, -1, -1, 0},
    {"aB", 16, UINT64_MAX, 0, 0, 0xab},
    {"0x1f", 16, UINT64_MAX, 0, 0, 0x1f},
    {"0X1F", 16, UINT64_MAX, 0, 0, 0x1f},
    {"0x", 16, UINT64_MAX, -1, 0, 0},
    {"0xg", 16, UINT64_MAX, -1, 0, 0},
    {"1azz", 16, UINT32_MAX, -1, 0, 0x1a},
    {"0x1f", 10, UINT64_MAX, -1, 0, 0},
    {"ffffffffffffffff", 16, UINT64_MAX, 0, 0, UINT64_MAX},
    {"10000000000000000", 16, UINT64_MAX, -1, -1, 0},
};

TEST(NumParse, UnsignedWholeAndLeadingDigits)
{
	for (const UCase &c : ucases) {
		SCOPED_TRACE(c.text);
		// 77 is the value of no row, so finding it afterwards proves that a failed read left the
		// result alone. It is set again before the second reader for the same reason.
		unsigned long long v = 77;
		EXPECT_EQ(num_whole_u(c.text, c.base, c.max, &v), c.whole_rc);
		EXPECT_EQ(v, c.whole_rc == 0 ? c.value : 77);
		v = 77;
		EXPECT_EQ(num_lead_u(c.text, c.base, c.max, &v), c.lead_rc);
		EXPECT_EQ(v, c.lead_rc == 0 ? c.value : 77);
	}
}

TEST(NumParse, SignedWhole)
{
	// Unlike the unsigned readers, this one takes a "+" sign. The limits apply to the value and
	// not to the sign, so "-0" passes with a minimum of 0.
	const struct {
		const char *text;
		long long min, max;
		int rc;
		long long value;
	} cases[] = {
	    {"-5", -10, 10, 0, -5},
	    {"+5", -10, 10, 0, 5},
	    {"-0", 0, 10, 0, 0},
	    {"-11", -10, 10, -1, 0},
	    {"11", -10, 10, -1, 0},
	    {"-", INT64_MIN, INT64_MAX, -1, 0},
	    {"--1", INT64_MIN, INT64_MAX, -1, 0},
	    {"5 ", INT64_MIN, INT64_MAX, -1, 0},
	    {"-9223372036854775808", INT64_MIN, INT64_MAX, 0, INT64_MIN},
	    {"-9223372036854775809", INT64_MIN, INT64_MAX, -1, 0},
	    {"9223372036854775807", INT64_MIN, INT64_MAX, 0, INT64_MAX},
	    {"9223372036854775808", INT64_MIN, INT64_MAX, -1, 0},
	    {"4294967295", INT32_MIN, UINT32_MAX, 0, 4294967295LL},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		long long v = 77;
		EXPECT_EQ(num_whole_s(c.text, c.min, c.max, &v), c.rc);
		EXPECT_EQ(v, c.rc == 0 ? c.value : 77);
	}
}

TEST(NumParse, LenientReadersReadLikeTheCLibrary)
{
	EXPECT_EQ(num_atoll("8080x", 10), 8080);
	EXPECT_EQ(num_atoll("  -12abc", 10), -12);
	EXPECT_EQ(num_atoll("junk", 10), 0);
	EXPECT_EQ(num_atoll("99999999999999999999", 10), INT64_MAX);
	// Base 0 takes the base from the prefix: "0x10" is 16 and "010" is octal 8.
	EXPECT_EQ(num_atoll("0x10", 0), 16);
	EXPECT_EQ(num_atoll("010", 0), 8);
	EXPECT_EQ(num_atoull("2a", 16), 0x2au);
	// As with strtoull, the minus sign wraps the value round instead of failing.
	EXPECT_EQ(num_atoull("-1", 10), UINT64_MAX);

	unsigned long long u = 77;
	const char *end = NULL;
	// The scanners skip leading blanks and stop at the first character they cannot use; end points
	// there, so the caller can read on.
	EXPECT_EQ(num_scan_u(" 0x200000 rest", 16, &u, &end), 0);
	EXPECT_EQ(u, 0x200000u);
	EXPECT_STREQ(end, " rest");
	u = 77;
	EXPECT_EQ(num_scan_u("  ", 10, &u), -1);
	EXPECT_EQ(num_scan_u("zz", 16, &u), -1);
	EXPECT_EQ(u, 77u);
	long long s = 77;
	EXPECT_EQ(num_scan_s("\t-42 x", 10, &s), 0);
	EXPECT_EQ(s, -42);
	EXPECT_EQ(num_scan_s("-", 10, &s), -1);
	// Still the -42 of the read before, as the lone "-" stored nothing.
	EXPECT_EQ(s, -42);
}

} // namespace
