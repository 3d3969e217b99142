/*
 * Checks how cron specs are parsed, which instant a schedule picks next, and how a table runs its
 * jobs. Instants are built by `utc` and compared as UTC text by `show`, so a failure prints
 * readable dates. The table tests move a hand-set clock and run jobs inline, except the last,
 * which uses the real clock and threads. Zone changes touch the whole process, so each test that
 * makes one also undoes it.
 */
#include "cron/cron.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/localzone.hpp"

namespace {

using cron::Time;

// Sets the process's zone for one test and puts it back after.
class Zone {
 public:
  explicit Zone(const char* tz) {
    // The old value is copied before setenv, which may overwrite the storage getenv points to; the
    // flag tells an unset TZ from an empty one.
    if (const char* old = getenv("TZ")) old_ = old, hadOld_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~Zone() {
    if (hadOld_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool hadOld_ = false;
};

// A UTC instant.
Time utc(int y, int mon, int d, int h, int min, int s = 0) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = min;
  tm.tm_sec = s;
  // timegm takes the fields as UTC whatever TZ holds, so the expected instants stay put under any
  // Zone.
  return Time(std::chrono::seconds(timegm(&tm)));
}

std::string show(Time t) {
  if (t == Time::max()) return "never";
  time_t s = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&s, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

Time next(const std::string& spec, Time after) {
  auto [s, err] = cron::Parse(spec);
  EXPECT_FALSE(err) << spec << ": " << err.Text();
  // A spec that failed to parse gives the epoch, so the caller compares against 1970 instead of
  // using a null schedule.
  return s ? s->Next(after) : Time{};
}

TEST(CronParse, RefusesWhatIsNotASchedule) {
  for (const char* bad : {"", "@every", "@every 0s", "@every 5", "@every 5ms", "@every -5s", "@every m",
                          "@sometimes", "* * * *", "* * * * * *", "60 * * * *", "* 24 * * *", "* * 0 * *",
                          "* * * 13 *", "* * * * 8", "*/0 * * * *", "5-1 * * * *", "a * * * *",
                          "0 0 30 2 *", "0 0 31 4,6 *", "59 23 L * *", "1,,2 * * * *"}) {
    auto [s, err] = cron::Parse(bad);
    EXPECT_TRUE(err) << "accepted: \"" << bad << "\"";
    EXPECT_FALSE(s) << bad;
  }
  // 29 February passes because leap years have it, and `0 0 30 2 1` because its weekday field
  // still gives it the Mondays of February, while 30 February alone is refused above.
  for (const char* good : {"@every 1s", "@every 2m", "@every 1h30m", "@midnight", "@daily", "@hourly",
                           "@weekly", "@monthly", "@yearly", "* * * * *", "0 0 29 2 *", "5/20 * * * *",
                           "0 9 * JAN-mar mon-FRI", "0 0 30 2 1", " 0  0 * * 7 "}) {
    auto [s, err] = cron::Parse(good);
    EXPECT_FALSE(err) << good << ": " << err.Text();
  }
}

TEST(CronNext, FieldsInUTC) {
  Zone z("UTC");
  // `5/20` means minutes 5, 25 and 45, so after 10:46 comes 11:05. With both day fields
  // restricted, Friday the 13th is followed by Friday the 20th; needing both would wait for
  // another Friday the 13th. The month must match as well: `feb mon` asked in March waits for
  // Monday 1 February 2027.
  struct Case {
    const char* spec;
    Time after, want;
  } cases[] = {
      {"* * * * *", utc(2026, 3, 1, 10, 0, 30), utc(2026, 3, 1, 10, 1)},
      {"* * * * *", utc(2026, 3, 1, 10, 1), utc(2026, 3, 1, 10, 2)},  // strictly after
      {"*/15 * * * *", utc(2026, 3, 1, 10, 16), utc(2026, 3, 1, 10, 30)},
      {"5/20 * * * *", utc(2026, 3, 1, 10, 46), utc(2026, 3, 1, 11, 5)},
      {"10-40/10 * * * *", utc(2026, 3, 1, 10, 41), utc(2026, 3, 1, 11, 10)},
      {"5,50 * * * *", utc(2026, 3, 1, 10, 6), utc(2026, 3, 1, 10, 50)},
      {"@midnight", utc(2026, 12, 31, 23, 59, 59), utc(2027, 1, 1, 0, 0)},
      {"@hourly", utc(2026, 3, 1, 10, 0), utc(2026, 3, 1, 11, 0)},
      // month ends: a day some months lack, leap days
      {"0 0 31 * *", utc(2026, 1, 31, 0, 0), utc(2026, 3, 31, 0, 0)},
      {"0 12 29 2 *", utc(2026, 1, 1, 0, 0), utc(2028, 2, 29, 12, 0)},
      {"0 0 1 * *", utc(2026, 2, 28, 23, 0), utc(2026, 3, 1, 0, 0)},
      // weekdays: 2026-03-06 is a Friday
      {"0 9 * * 1-5", utc(2026, 3, 6, 9, 0), utc(2026, 3, 9, 9, 0)},
      {"0 9 * * 0", utc(2026, 3, 6, 9, 0), utc(2026, 3, 8, 9, 0)},
      {"0 9 * * 7", utc(2026, 3, 6, 9, 0), utc(2026, 3, 8, 9, 0)},
      // both day fields restricted: either runs the day (the 13th, or a Friday)
      {"0 0 13 * 5", utc(2026, 3, 7, 0, 0), utc(2026, 3, 13, 0, 0)},
      {"0 0 13 * 5", utc(2026, 3, 13, 0, 0), utc(2026, 3, 20, 0, 0)},
      // a restricted day with a starred weekday: the day alone
      {"0 0 13 * *", utc(2026, 3, 13, 0, 0), utc(2026, 4, 13, 0, 0)},
      {"0 9 * feb mon", utc(2026, 3, 1, 0, 0), utc(2027, 2, 1, 9, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(next(c.spec, c.after)), show(c.want)) << c.spec << " after " << show(c.after);
  }
}

TEST(CronNext, FollowsTheLocalZoneAcrossDaylightSaving) {
  // US Eastern rules: 2026-03-08 02:00 EST jumps to 03:00 EDT; 2026-11-01 02:00 EDT falls back
  // to 01:00 EST.
  Zone z("EST5EDT,M3.2.0,M11.1.0");
  struct Case {
    const char* what;
    const char* spec;
    Time after, want;
  } cases[] = {
      {"local midnight", "@midnight", utc(2026, 3, 1, 12, 0), utc(2026, 3, 2, 5, 0)},
      {"after the change", "@midnight", utc(2026, 3, 8, 12, 0), utc(2026, 3, 9, 4, 0)},
      {"a skipped time runs when the gap ends", "30 2 * * *", utc(2026, 3, 8, 5, 0), utc(2026, 3, 8, 7, 0)},
      {"and the next day as usual", "30 2 * * *", utc(2026, 3, 8, 7, 0), utc(2026, 3, 9, 6, 30)},
      {"a repeated time runs at its first occurrence", "30 1 * * *", utc(2026, 11, 1, 4, 0),
       utc(2026, 11, 1, 5, 30)},
      {"and not again in the repeated hour", "30 1 * * *", utc(2026, 11, 1, 5, 30), utc(2026, 11, 2, 6, 30)},
      {"the repeated hour's times have run once already", "*/30 * * * *", utc(2026, 11, 1, 5, 45),
       utc(2026, 11, 1, 7, 0)},
      {"started in the second pass of the hour", "50 1 * * *", utc(2026, 11, 1, 6, 10),
       utc(2026, 11, 1, 6, 50)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(next(c.spec, c.after)), show(c.want)) << c.what;
  }
}

TEST(CronNext, FollowsAZoneSetWhileTheProcessRuns) {
  auto [kolkata, err] = base::localzone::Load("Asia/Kolkata");
  ASSERT_FALSE(err);
  base::localzone::SetCurrent(kolkata);
  EXPECT_EQ(show(next("0 9 * * *", utc(2026, 1, 1, 0, 0))), show(utc(2026, 1, 1, 3, 30)));
  base::localzone::SetCurrent(base::localzone::UTC());
  EXPECT_EQ(show(next("0 9 * * *", utc(2026, 1, 1, 0, 0))), show(utc(2026, 1, 1, 9, 0)));
  // No guard object like Zone undoes SetCurrent, so this line must be reached: the checks after
  // the first SetCurrent are EXPECTs, which carry on after a failure, not ASSERTs, which return.
  base::localzone::SetCurrent(nullptr);
}

TEST(CronNext, MidnightThatDaylightSavingSkips) {
  // A zone that moves its clocks from 24:00 Saturday to 01:00 Sunday in September: that
  // Sunday has no midnight, and the midnight job runs at 01:00.
  Zone z("<-04>4<-03>,M9.1.6/24,M4.1.6/24");
  // 2026-09-05 is the first Saturday of September; 24:00 -04 is 2026-09-06 04:00 UTC.
  EXPECT_EQ(show(next("@midnight", utc(2026, 9, 5, 12, 0))), show(utc(2026, 9, 6, 4, 0)));
  // Asked at 01:00 -03, the run that stood in for midnight, the schedule gives the ordinary
  // midnight of 7 September, 03:00 UTC.
  EXPECT_EQ(show(next("@midnight", utc(2026, 9, 6, 4, 0))), show(utc(2026, 9, 7, 3, 0)));
}

// NextAfterRun takes the time a run was due and the time it is now, and counts whole periods from
// the first: due at 30 s and asked at 95 s, it gives 120, not 125.
TEST(CronEvery, KeepsItsGridWhenRunsAreLate) {
  auto [s, err] = cron::Parse("@every 30s");
  ASSERT_FALSE(err);
  Time t0 = utc(2026, 3, 1, 10, 0, 0);
  EXPECT_EQ(show(s->Next(t0)), show(t0 + std::chrono::seconds(30)));
  // A run started late does not move the next one.
  EXPECT_EQ(show(s->NextAfterRun(t0 + std::chrono::seconds(30), t0 + std::chrono::milliseconds(30900))),
            show(t0 + std::chrono::seconds(60)));
  // A run more than a period late skips the runs it missed, still on the grid.
  EXPECT_EQ(show(s->NextAfterRun(t0 + std::chrono::seconds(30), t0 + std::chrono::seconds(95))),
            show(t0 + std::chrono::seconds(120)));
  // Minutes and compound durations.
  EXPECT_EQ(show(next("@every 2m", t0)), show(t0 + std::chrono::minutes(2)));
  EXPECT_EQ(show(next("@every 1h30m", t0)), show(t0 + std::chrono::minutes(90)));
}

// A table driven by a clock the test moves, with the jobs run inline.
struct FakeTable {
  Time now = utc(2026, 3, 1, 10, 0, 0);
  std::vector<std::string> ran;
  // The clock lambda holds `this`, so a FakeTable must stay where it was built. Jobs run inside
  // RunDue on the caller's thread, so `ran` needs no lock and is complete when `at` returns.
  cron::Table table{cron::Table::Options{[this] { return now; }, [](cron::Table::Job j) { j(); }}};
  size_t at(Time t) {
    now = t;
    return table.RunDue(t);
  }
};

TEST(CronTable, RunsDueJobsWithoutDrift) {
  FakeTable f;
  Time t0 = f.now;
  auto [id, err] = f.table.Add("@every 10s", [&] { f.ran.push_back("a"); });
  ASSERT_FALSE(err);
  EXPECT_EQ(f.at(t0 + std::chrono::seconds(9)), 0u);
  // Each run is late by 700 ms; the schedule stays on its 10 s grid.
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(f.at(t0 + std::chrono::seconds(10 * i) + std::chrono::milliseconds(700)), 1u) << i;
    EXPECT_EQ(show(f.table.NextRun(id)), show(t0 + std::chrono::seconds(10 * (i + 1))));
  }
  EXPECT_EQ(f.ran.size(), 5u);
  auto [bad, berr] = f.table.Add("@every 0s", [] {});
  EXPECT_TRUE(berr);
  EXPECT_EQ(f.table.Size(), 1u);
}

TEST(CronTable, AddsAndRemovesJobsWhileRunning) {
  FakeTable f;
  Time t0 = f.now;
  // The jobs capture both by reference. `self` gets its value when Add returns, before the first
  // RunDue; zero in `second` means not added yet, so later runs add nothing.
  cron::Table::EntryID second = 0, self = 0;
  auto [first, e1] = f.table.Add("@every 10s", [&] {
    f.ran.push_back("first");
    // A job adds another job while the table runs it.
    if (!second) second = f.table.Add("@every 5s", [&] { f.ran.push_back("second"); }).value;
  });
  ASSERT_FALSE(e1);
  self = f.table.Add("@every 10s", [&] {
    f.ran.push_back("once");
    f.table.Remove(self);  // a job removes itself
  }).value;
  f.at(t0 + std::chrono::seconds(10));
  EXPECT_EQ(f.table.Size(), 2u);  // first and second; "once" removed itself
  f.at(t0 + std::chrono::seconds(15));
  f.table.Remove(first);
  f.at(t0 + std::chrono::seconds(20));
  f.at(t0 + std::chrono::seconds(30));
  // "second" is added at 10 s with a 5 s period, so it runs at 15 and 20. The call at 30 s finds
  // the run of 25 s overdue and runs the job once, not once for each missed time.
  EXPECT_EQ(f.ran, (std::vector<std::string>{"first", "once", "second", "second", "second"}));
  f.table.Remove(12345);  // unknown: ignored
  EXPECT_EQ(f.table.NextRun(first), Time{});
}

TEST(CronTable, RealClockRunsOnThreadsAndStops) {
  cron::Table t;
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  std::atomic<bool> ownThread{true};
  auto loopThread = std::this_thread::get_id();
  ASSERT_FALSE(t.Add("@every 1s", [&] {
                  if (std::this_thread::get_id() == loopThread) ownThread = false;
                  std::lock_guard<std::mutex> g(mu);
                  ++runs;
                  cv.notify_all();
                }).err);
  t.Start();
  {
    std::unique_lock<std::mutex> l(mu);
    // Two runs show that the job is scheduled again after its first. The predicate is checked
    // under `mu`, so a run that finished before the wait began still counts.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return runs >= 2; }));
  }
  t.Stop();
  int atStop = 0;
  {
    std::lock_guard<std::mutex> g(mu);
    atStop = runs;
  }
  // Longer than the 1 s period, so a schedule still alive after Stop would have had time to run
  // again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(runs, atStop);
  EXPECT_TRUE(ownThread);
}

}  // namespace
