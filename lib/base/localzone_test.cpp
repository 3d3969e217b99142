/*
 * Checks zone lookup, rule texts, the process-wide swap and RFC 3339 text against known instants.
 * The lookups read the host's zone files from Load's default folder, so these must be installed.
 * The swap test changes state that the whole process shares and puts it back at its end, which the
 * RFC 3339 test relies on.
 */
#include "base/localzone.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace base::localzone {
namespace {

// 2021-01-15 12:00 UTC and 2021-07-15 12:00 UTC, and the same days of 2045 (past every listed
// transition: the file's rule decides).
constexpr std::time_t kJan2021 = 1610712000, kJul2021 = 1626350400;
constexpr std::time_t kJan2045 = 2368008000, kJul2045 = 2383646400;

TEST(LocalZone, OffsetsAndAbbreviationsFromTheZoneFiles) {
  struct Case {
    const char* zone;
    std::time_t at;
    long offset;
    const char* abbrev;
  } cases[] = {
      {"Asia/Kolkata", kJan2021, 19800, "IST"},     {"Asia/Kolkata", kJul2045, 19800, "IST"},
      {"America/St_Johns", kJan2021, -12600, "NST"}, {"America/St_Johns", kJul2021, -9000, "NDT"},
      {"America/St_Johns", kJan2045, -12600, "NST"}, {"America/St_Johns", kJul2045, -9000, "NDT"},
      {"Europe/Paris", kJul2045, 7200, "CEST"},      {"Australia/Sydney", kJan2045, 39600, "AEDT"},
      {"Australia/Sydney", kJul2045, 36000, "AEST"}, {"UTC", kJul2021, 0, "UTC"},
      {"", kJul2021, 0, "UTC"},
  };
  for (const auto& c : cases) {
    auto [z, err] = Load(c.zone);
    ASSERT_FALSE(err) << c.zone << ": " << err.Text();
    auto ty = z->TypeAt(c.at);
    EXPECT_EQ(ty.offset, c.offset) << c.zone << " at " << c.at;
    EXPECT_EQ(ty.abbrev, c.abbrev) << c.zone << " at " << c.at;
  }
}

TEST(LocalZone, NamesThatLeaveTheZoneFolderAreRefusedUnread) {
  // The last name passes the character checks and fails only because no such file opens; the
  // others are refused by their spelling, the newline included.
  for (const char* name : {"../etc/passwd", "/etc/passwd", "\\x", "Europe/../../etc/passwd", "Europe/Paris\n",
                           "Nowhere/Atlantis"}) {
    auto [z, err] = Load(name);
    EXPECT_TRUE(err) << name;
    EXPECT_EQ(z, nullptr);
  }
  // A file that is no zone file.
  auto [z, err] = Parse("x", "not a zone");
  EXPECT_TRUE(err);
}

TEST(LocalZone, RuleTexts) {
  Zone::Rule r;
  ASSERT_TRUE(ParseRule("<+0530>-5:30", r));
  EXPECT_EQ(r.std.offset, 19800);
  EXPECT_FALSE(r.hasDST);
  ASSERT_TRUE(ParseRule("EST5EDT,M3.2.0,M11.1.0", r));
  EXPECT_EQ(r.std.offset, -18000);
  EXPECT_EQ(r.dst.offset, -14400);
  EXPECT_EQ(r.start.month, 3);
  // A negative time counts back from midnight of the named day: /-2 is 22:00 on the day before,
  // stored as -7200.
  ASSERT_TRUE(ParseRule("<-03>3<-02>,M3.5.0/-2,M10.5.0/-1", r));
  EXPECT_EQ(r.start.secs, -7200);
  // In turn: no text, a name under three letters, no offset, month 13, no end date, and a letter
  // left over after a complete rule.
  for (const char* bad : {"", "E5", "EST", "EST5EDT,M13.1.0,M11.1.0", "EST5EDT,M3.2.0", "EST5EDT,M3.2.0,M11.1.0x"})
    EXPECT_FALSE(ParseRule(bad, r)) << bad;
}

TEST(LocalZone, TheSwappedZoneIsWhatLocalTimesRead) {
  const unsigned long g = Generation();
  auto [z, err] = Load("Asia/Kolkata");
  ASSERT_FALSE(err);
  SetCurrent(z);
  EXPECT_GT(Generation(), g);
  std::tm tm{};
  ToLocal(kJan2021, tm);  // 12:00 UTC is 17:30 IST
  EXPECT_EQ(tm.tm_hour, 17);
  EXPECT_EQ(tm.tm_min, 30);
  EXPECT_EQ(tm.tm_year, 121);
  EXPECT_EQ(tm.tm_mon, 0);
  EXPECT_EQ(tm.tm_mday, 15);
  EXPECT_EQ(tm.tm_gmtoff, 19800);
  EXPECT_STREQ(tm.tm_zone, "IST");
  EXPECT_EQ(AbbrevAt(kJan2021), "IST");
  const auto at = std::chrono::system_clock::from_time_t(kJan2021);
  EXPECT_EQ(FormatRFC3339(at + std::chrono::milliseconds(250)), "2021-01-15T17:30:00.25+05:30");
  EXPECT_EQ(FormatRFC3339(at), "2021-01-15T17:30:00+05:30");
  SetCurrent(UTC());
  // One nanosecond before noon must borrow from the second, and UTC's zero offset is written as Z.
  EXPECT_EQ(FormatRFC3339(at - std::chrono::nanoseconds(1)), "2021-01-15T11:59:59.999999999Z");
  // Clears the zone so that the comparison below, and later tests in this process, go through
  // localtime_r.
  SetCurrent(nullptr);
  // The host's zone again (the C library's).
  std::tm host{};
  std::time_t t = kJan2021;
  localtime_r(&t, &host);
  EXPECT_EQ(OffsetAt(kJan2021), host.tm_gmtoff);
}

TEST(RFC3339, ReadsOffsetsAndFractionsAndWritesThemBack) {
  // With no zone set, FormatRFC3339 takes its offset from the C library, so the expected Z endings
  // hold only if that is UTC.
  setenv("TZ", "UTC", 1);
  tzset();
  auto a = ParseRFC3339("2026-03-04T07:06:07+02:00");
  ASSERT_FALSE(a.err);
  EXPECT_EQ(FormatRFC3339(a.value), "2026-03-04T05:06:07Z");
  auto b = ParseRFC3339("2026-03-04T05:06:07.250Z");
  ASSERT_FALSE(b.err);
  EXPECT_EQ(FormatRFC3339(b.value), "2026-03-04T05:06:07.25Z");
  for (const char* bad : {"", "2026-03-04", "2026-03-04T05:06:07", "2026-13-04T05:06:07Z", "2026-03-04T05:06:07.Z",
                          // beyond what the clock holds
                          "4052-03-04T05:06:07Z", "1500-03-04T05:06:07Z"})
    EXPECT_TRUE(ParseRFC3339(bad).err) << bad;
}

}  // namespace
}  // namespace base::localzone
