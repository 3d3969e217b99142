// The lock-free local-time conversions agree with the C library's in zones with and without
// daylight saving, with half- and quarter-hour offsets, and across their changes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sql/localtime.hpp"

namespace {

// Each zone runs on a thread of its own, so the per-thread cache starts empty for it.
void CheckZone(const std::string& zone, std::vector<std::string>& failures) {
  std::mt19937_64 rng(42);
  std::vector<std::time_t> instants;
  // Every 7 minutes through 2026 (both changes of the northern and southern zones) ...
  for (std::time_t t = 1767225600; t < 1798761600; t += 420) instants.push_back(t);
  // ... and random instants from 1901 to 2100.
  std::uniform_int_distribution<long long> any(-2147483648LL, 4102444800LL);
  for (int i = 0; i < 20000; ++i) instants.push_back(static_cast<std::time_t>(any(rng)));
  for (std::time_t t : instants) {
    std::tm want{}, got{};
    localtime_r(&t, &want);
    sql::localtime::ToLocal(t, got);
    if (got.tm_year != want.tm_year || got.tm_mon != want.tm_mon || got.tm_mday != want.tm_mday ||
        got.tm_hour != want.tm_hour || got.tm_min != want.tm_min || got.tm_sec != want.tm_sec ||
        got.tm_wday != want.tm_wday || got.tm_yday != want.tm_yday) {
      failures.push_back(zone + " ToLocal " + std::to_string(t));
      continue;
    }
    std::tm in = want;
    in.tm_isdst = -1;
    std::tm copy = in;
    std::time_t expect = std::mktime(&copy);
    if (sql::localtime::FromLocal(in) != expect) failures.push_back(zone + " FromLocal " + std::to_string(t));
  }
}

TEST(LocalTime, AgreesWithTheCLibrary) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  for (const char* zone : {"UTC", "Europe/Berlin", "America/New_York", "Asia/Kolkata",
                           "Asia/Kathmandu", "Australia/Lord_Howe", "Pacific/Apia"}) {
    setenv("TZ", zone, 1);
    tzset();
    std::vector<std::string> failures;
    std::thread([&] { CheckZone(zone, failures); }).join();
    EXPECT_TRUE(failures.empty()) << failures.size() << " mismatches, first: " << failures.front();
  }
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(LocalTime, NonexistentLocalTimeFollowsMktime) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  std::thread([] {
    std::tm gap{};  // 2026-03-29 02:30 does not exist in Berlin
    gap.tm_year = 126; gap.tm_mon = 2; gap.tm_mday = 29; gap.tm_hour = 2; gap.tm_min = 30;
    gap.tm_isdst = -1;
    std::tm copy = gap;
    EXPECT_EQ(sql::localtime::FromLocal(gap), std::mktime(&copy));
  }).join();
  unsetenv("TZ");
  tzset();
}

}  // namespace
