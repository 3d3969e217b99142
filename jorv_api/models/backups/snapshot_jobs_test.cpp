// The job of a scheduled snapshot: its specification run through lib/cron with a clock of the
// test's own, in several zones, and the firings that take a backup.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "cron/cron.hpp"
#include "models/backups/scheduled_snapshots.hpp"

namespace models {
namespace {

class Zone {
 public:
  explicit Zone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~Zone() {
    if (old_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", old_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string old_;
};

std::string UTC(cron::Time t) {
  std::time_t tt = cron::Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%MZ", &tm);
  return buf;
}

struct Case {
  const char* name;
  const char* tz;
  const char* frequency;
  const char* date;
  const char* time;
  int64_t everyDay = 0;
  const char* days = "";
  int64_t everyMonth = 0;
  const char* spec;
  std::vector<std::string> backups;  // the first firings that take a backup, in UTC
};

TEST(SnapshotJobs, FiringsOfEachFrequencyAcrossZonesAndMonthEnds) {
  const std::vector<Case> cases = {
      {"once, UTC", "UTC", "once", "2026-03-10", "10:30 AM", 0, "", 0, "30 10 10 3 *", {"2026-03-10T10:30Z"}},
      // 10:30 PM UTC is 04:00 the next day in India: the fields are the local ones.
      {"once, local day after", "Asia/Kolkata", "once", "2026-03-10", "10:30 PM", 0, "", 0, "0 4 11 3 *",
       {"2026-03-10T22:30Z"}},
      {"12 AM is after midnight", "UTC", "once", "2026-03-10", "12:05 AM", 0, "", 0, "5 0 10 3 *",
       {"2026-03-10T00:05Z"}},
      {"12 PM is after noon", "UTC", "once", "2026-03-10", "12:05 PM", 0, "", 0, "5 12 10 3 *",
       {"2026-03-10T12:05Z"}},
      {"hourly", "UTC", "hourly", "2026-03-10", "9:15 AM", 0, "", 0, "15 * * * *",
       {"2026-03-10T09:15Z", "2026-03-10T10:15Z"}},
      // Every 3 days from the 30th goes on across the month end.
      {"daily every 3 across a month end", "UTC", "daily", "2026-01-30", "10:00 AM", 3, "", 0, "0 10 * * *",
       {"2026-01-30T10:00Z", "2026-02-02T10:00Z", "2026-02-05T10:00Z"}},
      // Monthly on the 31st: the shorter months on their last day.
      {"monthly on the 31st", "UTC", "monthly", "2026-01-31", "9:00 AM", 0, "", 1, "0 9 28-31 * *",
       {"2026-01-31T09:00Z", "2026-02-28T09:00Z", "2026-03-31T09:00Z", "2026-04-30T09:00Z"}},
      // Every 5 months goes on across the year end.
      {"monthly every 5 across a year end", "UTC", "monthly", "2026-10-15", "9:00 AM", 0, "", 5, "0 9 15 * *",
       {"2026-10-15T09:00Z", "2027-03-15T09:00Z", "2027-08-15T09:00Z"}},
      // Monday 11 PM UTC is Tuesday morning in Tokyo.
      {"weekly, local day after", "Asia/Tokyo", "weekly", "2026-03-02", "11:00 PM", 0, "1,5", 0, "0 8 * * 2,6",
       {"2026-03-02T23:00Z", "2026-03-06T23:00Z", "2026-03-09T23:00Z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Zone zone(c.tz);
    auto [start, err] = ConstructSchedSnapDateTime(c.date, c.time);
    ASSERT_FALSE(err) << err.Text();
    db::ScheduledSnapshot sn;
    sn.Frequency = c.frequency;
    sn.EveryDay = c.everyDay;
    sn.DaysOfWeek = c.days;
    sn.EveryMonth = c.everyMonth;
    auto [spec, serr] = SnapshotCronSpec(sn, start);
    ASSERT_FALSE(serr) << serr.Text();
    EXPECT_EQ(spec, c.spec);
    auto [schedule, perr] = cron::Parse(spec);
    ASSERT_FALSE(perr) << perr.Text();
    std::vector<std::string> got;
    cron::Time t = start - std::chrono::seconds(1);
    for (int i = 0; i < 2000 && got.size() < c.backups.size(); ++i) {
      t = schedule->Next(t);
      if (SnapshotDueAt(sn, start, t)) got.push_back(UTC(t));
    }
    EXPECT_EQ(got, c.backups);
  }
}

TEST(SnapshotJobs, DatesAndTimesThatDoNotRead) {
  for (const char* t : {"13:00 PM", "9:60 AM", "9:5 AM", "09:05AM", "9:05 am", "", "123:00 AM"}) {
    EXPECT_TRUE(ParseTime12H(t).err) << t;
  }
  for (const char* d : {"2026-02-30", "2026-13-01", "2026-1-01", "26-01-01", "2026/01/01"}) {
    EXPECT_TRUE(ParseSchedDate(d).err) << d;
  }
  EXPECT_FALSE(ParseSchedDate("2028-02-29").err);
  auto [hm, err] = ParseTime12H("0:30 PM");
  ASSERT_FALSE(err);
  EXPECT_EQ(hm, std::make_pair(12, 30));
  db::ScheduledSnapshot sn;
  sn.Frequency = "yearly";
  EXPECT_TRUE(SnapshotCronSpec(sn, cron::Clock::now()).err);
}

}  // namespace
}  // namespace models
