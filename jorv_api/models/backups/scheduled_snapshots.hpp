// Scheduled snapshots: calendars on which the server takes backups of one VM, the served record,
// the validation of a new schedule, creation and deletion, and each schedule's job (a job table
// of its own, started by the minute check while the schedule is due and dropped after its end).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/context.hpp"
#include "base/error.hpp"
#include "cron/cron.hpp"
#include "db/backups/scheduled_snapshot.hpp"
#include "models/instances/instances.hpp"

namespace models {

struct SchedDaily {
  int64_t EveryDay = 0;
  template <class V>
  void Fields(V& v) {
    v("EveryDay", EveryDay, {.json = "every_day"});
  }
};
struct SchedWeekly {
  std::optional<std::vector<std::string>> DaysOfWeek;
  template <class V>
  void Fields(V& v) {
    v("DaysOfWeek", DaysOfWeek, {.json = "days_of_week"});
  }
};
struct SchedMonthly {
  int64_t EveryMonth = 0;
  template <class V>
  void Fields(V& v) {
    v("EveryMonth", EveryMonth, {.json = "every_month"});
  }
};

// The body of a creation.
struct ScheduledSnapshotOpts {
  uint32_t ResourceGroupID = 0;
  uint32_t InstanceID = 0;
  std::string StartDate;
  std::optional<std::string> EndDate;
  std::string Time12H;
  std::string Frequency;
  SchedDaily Daily;
  SchedWeekly Weekly;
  SchedMonthly Monthly;
  uint32_t MaxNumberBackups = 0;

  template <class V>
  void Fields(V& v) {
    v("ResourceGroupID", ResourceGroupID, {.json = "resource_group_id"});
    v("InstanceID", InstanceID, {.json = "instance_id"});
    v("StartDate", StartDate, {.json = "start_date"});
    v("EndDate", EndDate, {.json = "end_date"});
    v("Time12H", Time12H, {.json = "time_12h"});
    v("Frequency", Frequency, {.json = "frequency"});
    v("Daily", Daily, {.json = "daily"});
    v("Weekly", Weekly, {.json = "weekly"});
    v("Monthly", Monthly, {.json = "monthly"});
    v("MaxNumberBackups", MaxNumberBackups, {.json = "max_number_backups"});
  }
};

// The served schedule.
struct ScheduledSnapshot {
  uint32_t ID = 0;
  std::string UUID;
  uint32_t ResourceGroupID = 0;
  std::string ClusterRegion;
  std::string ClusterName;
  uint32_t InstanceID = 0;
  std::string InstanceName;
  std::string StartDate;
  std::string EndDate;
  std::string Time12H;
  std::string Status;
  std::string ErrorMessage;
  std::optional<std::string> LastRunDate;  // RFC 3339
  std::string Frequency;
  SchedDaily Daily;
  SchedWeekly Weekly;
  SchedMonthly Monthly;
  uint32_t MaxNumberBackups = 0;

  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("UUID", UUID, {.json = "uuid"});
    v("ResourceGroupID", ResourceGroupID, {.json = "resource_group_id"});
    v("ClusterRegion", ClusterRegion, {.json = "cluster_region"});
    v("ClusterName", ClusterName, {.json = "cluster_name"});
    v("InstanceID", InstanceID, {.json = "instance_id"});
    v("InstanceName", InstanceName, {.json = "instance_name"});
    v("StartDate", StartDate, {.json = "start_date"});
    v("EndDate", EndDate, {.json = "end_date"});
    v("Time12H", Time12H, {.json = "time_12h"});
    v("Status", Status, {.json = "status"});
    v("ErrorMessage", ErrorMessage, {.json = "error_message"});
    v("LastRunDate", LastRunDate, {.json = "last_run_date"});
    v("Frequency", Frequency, {.json = "frequency"});
    v("Daily", Daily, {.json = "daily"});
    v("Weekly", Weekly, {.json = "weekly"});
    v("Monthly", Monthly, {.json = "monthly"});
    v("MaxNumberBackups", MaxNumberBackups, {.json = "max_number_backups"});
  }
};

ScheduledSnapshot serializeScheduledSnapshot(const db::ScheduledSnapshot& row);

// ---- dates, times and the job's specification ----

// The hour (0-23) and minute of a 12-hour time of day ("9:05 PM"); the error says what is wrong.
base::Result<std::pair<int, int>> ParseTime12H(std::string_view text);
// A calendar day "YYYY-MM-DD"; the error says what is wrong.
base::Result<std::tm> ParseSchedDate(std::string_view text);
// The UTC instant the date and the time of day name.
base::Result<cron::Time> ConstructSchedSnapDateTime(std::string_view date, std::string_view time12h);

// The five-field specification of a schedule's job, in the zone the job table runs in (the
// process's local zone), for a schedule that starts at `start`. "daily" and "monthly" fire on
// every day (of the months) that might be due; SnapshotDueAt says which firings take a backup.
base::Result<std::string> SnapshotCronSpec(const db::ScheduledSnapshot& sn, cron::Time start);
// Whether a firing at `at` (local time) takes a backup: every N days counted from the start day
// ("daily"), every N months from the start month on the start day, or the month's last day when
// it is shorter ("monthly"); always for the other frequencies.
bool SnapshotDueAt(const db::ScheduledSnapshot& sn, cron::Time start, cron::Time at);

// ---- the job table ----

// The schedules' job tables by schedule ID, with their lock. Options of the tables made from now
// on (tests inject a clock and a runner).
struct SnapshotJobs {
  std::mutex mu;
  std::map<uint32_t, std::unique_ptr<cron::Table>> tables;
  cron::Table::Options options;
};
SnapshotJobs& CronSnapsJobs();

// The minute check and the registration read the time from the process's clock
// (app::RootClock, which tests move).

// ---- the controller ----

class schedSnapsCtrl {
 public:
  explicit schedSnapsCtrl(app::Context& ctx) : ctx_(ctx) {}

  app::Context& Ctx() const { return ctx_; }
  std::string GetRequestID() const { return ctx_.GetRequestID(); }
  std::string GetLoggedInUser() const { return ctx_.GetLoggedInUser(); }

  base::Result<std::vector<ScheduledSnapshot>> GetAll(std::string_view role);
  base::Result<std::vector<ScheduledSnapshot>> GetIncompletes(std::string_view role);
  base::Result<ScheduledSnapshot> Get(uint32_t id, std::string_view role);
  base::Result<ScheduledSnapshot> Create(std::string_view role, const ScheduledSnapshotOpts& opts);
  base::Result<base::Empty> Delete(uint32_t id, std::string_view role);
  // 200, or the 422 with the field errors.
  base::Error validate(const ScheduledSnapshotOpts& opts);

  void addCronTask(const ScheduledSnapshot& sn, std::string_view role, const Instance& vm);
  void StartAll(std::string_view role);
  void CheckScheduledSnapshots();
  void kickOffBackup(const ScheduledSnapshot& sn, std::string_view role, const Instance& vm);
  void UpdateScheduledSnapshotStatus(const ScheduledSnapshot& sn, const std::string& status,
                                     const base::Error& err = {});

 private:
  app::Context& ctx_;
};

inline schedSnapsCtrl NewSchedSnapCtrl(app::Context& ctx) { return schedSnapsCtrl(ctx); }

// The scheduler's tasks "StartAllScheduledSnapshots" (StartAll for every job, at start) and
// "CheckScheduledSnapshots" (every minute).
void StartAllScheduledSnapshots(app::Context& ctx);
void CheckScheduledSnapshots(app::Context& ctx);

void CreateScheduledSnapshotAlarmEntry(db::Handle& h, const std::string& description, const std::string& level,
                                       const std::string& title, uint32_t clusterID);

}  // namespace models
