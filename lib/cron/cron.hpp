// Cron-style schedules and a job table that runs jobs on them.
//
// Schedules, all in the process's local time zone (TZ):
//   "@every <duration>"   every duration: whole numbers with the units "h", "m", "s" ("90s",
//                         "1m30s"); the first run one period after the job is added or the
//                         table started, then on that grid, so late runs do not drift
//   "@midnight", "@daily" "0 0 * * *"; also "@hourly", "@weekly", "@monthly", "@yearly"
//   "m h dom mon dow"     five fields: "*", numbers, lists "1,5", ranges "1-5", steps "*/15",
//                         "10-40/10" and "5/20"; month and weekday names ("JAN", "MON"); weekday
//                         0 or 7 is Sunday. When both day fields are restricted, a day that
//                         matches either runs.
// Daylight-saving changes: a local time that a spring-forward skips runs at the first instant
// after the gap; a local time that a fall-back repeats runs once, at its first occurrence.
//
//   cron::Table t;
//   auto [id, err] = t.Add("@every 30s", [] { ... });
//   t.Start();            // a thread of its own waits for the next due job
//   t.Remove(id);         // at any time, also from inside a job
//   t.Stop();             // ends the waiting thread and waits for running jobs
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.hpp"

namespace cron {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;

class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first run strictly after `after`.
  virtual Time Next(Time after) const = 0;
  // The run after a run that was due at `due` and is being started at `now` (now >= due).
  // By default the first run after `now`; fixed periods keep their grid.
  virtual Time NextAfterRun(Time due, Time now) const { return Next(now < due ? due : now); }
};

// Parses a schedule; the error names what is wrong with it.
base::Result<std::shared_ptr<const Schedule>> Parse(std::string_view spec);

// A fixed period (what "@every" parses into).
class Every : public Schedule {
 public:
  explicit Every(std::chrono::seconds period) : period_(period) {}
  Time Next(Time after) const override;
  Time NextAfterRun(Time due, Time now) const override;
  std::chrono::seconds Period() const { return period_; }

 private:
  std::chrono::seconds period_;
};

// The job table.
class Table {
 public:
  using Job = std::function<void()>;
  using EntryID = uint64_t;
  // How a due job is run; the default starts a thread for each run and Stop waits for them.
  using Runner = std::function<void(Job)>;

  struct Options {
    // The clock the table reads; tests inject one and drive the table with RunDue.
    std::function<Time()> now = [] { return Clock::now(); };
    Runner runner;
  };

  Table();
  explicit Table(Options opts);
  ~Table();  // Stop()
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // Adds a job; its first run is the schedule's first after now. A schedule that does not
  // parse is refused and nothing is added.
  base::Result<EntryID> Add(std::string_view spec, Job job);
  EntryID Add(std::shared_ptr<const Schedule> schedule, Job job);
  // Removes a job; a run already started goes on. Unknown IDs are ignored.
  void Remove(EntryID id);
  // When the job runs next; the zero time for an unknown ID.
  Time NextRun(EntryID id) const;
  size_t Size() const;

  // Starts the waiting thread (first runs are counted from now). Idempotent.
  void Start();
  // Ends the waiting thread and waits for the runs started by the default runner.
  // Idempotent; the table may be started again.
  void Stop();

  // Runs every job due at `now` (through the runner) and sets its next run; returns how many
  // were started. The waiting thread calls it; tests call it with their own clock.
  size_t RunDue(Time now);

 private:
  struct Entry {
    std::shared_ptr<const Schedule> schedule;
    Job job;
    Time next;
  };
  void loop();
  void runOnThread(Job job);

  Options opts_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::map<EntryID, Entry> entries_;
  EntryID lastID_ = 0;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;

  // Runs started by the default runner.
  std::mutex runsMu_;
  std::condition_variable runsDone_;
  size_t runs_ = 0;
};

}  // namespace cron
