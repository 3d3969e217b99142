/*
 * Checks the client record's JSON text and the time format inside it, from exact output and round
 * trips to the input that must be refused. Expected instants are compared as time points or
 * counts, since the printed offset depends on the machine's zone.
 */
#include "app/callos.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Client, JsonRoundTripAndZeroTime) {
  app::Client c;
  c.Token = "t";
  c.UserID = "7";
  c.Username = "alice";
  c.RoleID = "admin";
  std::string j = c.ToJson();
  // Compares the whole text, so the order of the keys counts too.
  EXPECT_EQ(j, R"({"Token":"t","UserID":"7","Username":"alice","ProjectID":"","RoleID":"admin",)"
               R"("RequestID":"","ExpiresAt":"0001-01-01T00:00:00Z"})");
  auto back = app::Client::FromJson(j);
  ASSERT_TRUE(back.ok()) << back.err.Text();
  EXPECT_EQ(back.value.Username, "alice");
  EXPECT_FALSE(back.value.ExpiresAt.has_value());
}

TEST(Client, ExpiresAtKeepsFractionAndZone) {
  // A quarter second is exact in the clock's units and must print as ".25" without trailing zeros.
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) +
                                                 std::chrono::milliseconds(250));
  std::string text = app::FormatTime(t);
  std::optional<std::chrono::system_clock::time_point> back;
  ASSERT_TRUE(app::ParseTime(text, &back)) << text;
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t) << text;
  EXPECT_NE(text.find(".25"), std::string::npos) << text;
  // 22:13:20.5 at +01:00 is 21:13:20.5 UTC, one hour before second 1700000000 plus the half
  // second: 1699996400500 ms.
  ASSERT_TRUE(app::ParseTime("2023-11-14T22:13:20.5+01:00", &back));
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(back->time_since_epoch()).count(),
            1699996400500);
}

TEST(Client, DatesTheClockCannotHoldAreRefused) {
  std::optional<std::chrono::system_clock::time_point> back;
  // A signed 64-bit count of nanoseconds reaches from 1677 to 2262; the accepted date below lies
  // just inside.
  for (const char* far : {"9999-12-31T23:59:59Z", "2263-01-01T00:00:00Z", "1600-01-01T00:00:00Z"}) {
    EXPECT_FALSE(app::ParseTime(far, &back)) << far;
  }
  ASSERT_TRUE(app::ParseTime("2261-01-01T00:00:00Z", &back));
  EXPECT_TRUE(back.has_value());
}

TEST(Client, FieldsOutOfTheirRangeAreRefused) {
  // Read as they stand these would be normalised into another instant (month 13 into January).
  std::optional<std::chrono::system_clock::time_point> back;
  for (const char* bad : {"2023-13-01T00:00:00Z", "2023-11-14T24:00:00Z", "2023-11-14T22:61:00Z",
                          "2023-+1-14T22:13:20Z"}) {
    EXPECT_FALSE(app::ParseTime(bad, &back)) << bad;
  }
}

TEST(Client, RefusesWhatIsNotAClient) {
  // In order: empty text, JSON that is no object, no JSON at all, a number where a string is due,
  // and an unreadable time.
  for (const char* bad : {"", "[]", "nonsense", R"({"UserID":7})", R"({"ExpiresAt":"yesterday"})"}) {
    auto c = app::Client::FromJson(bad);
    EXPECT_FALSE(c.ok()) << bad;
    EXPECT_FALSE(c.err.Text().empty()) << bad;
  }
}

}  // namespace
