// The jobs of the scheduled snapshots: each schedule's own job table holding one job, made at
// registration, started by the minute check when the start is near and dropped a minute after
// the end; each firing takes one backup of the VM.
//
// The job tables read the process's local zone while the schedule's texts name UTC instants,
// so the job's fields are the start's local minute, hour, day and month. Steps of days and of
// months do not fit the five fields across month and year ends ("every 3 days" from the 30th,
// "every month on the 31st"), so such jobs fire every day that might be due and the run itself
// asks SnapshotDueAt whether this day is one.
#include <ctime>

#include "app/root.hpp"
#include "models/backups/backups.hpp"
#include "db/clusters/alert.hpp"
#include "models/backups/scheduled_snapshots.hpp"
#include "base/localzone.hpp"
#include "ids/uuid.hpp"
#include "db/accounts/role.hpp"

namespace models {

SnapshotJobs& CronSnapsJobs() {
  static auto* jobs = new SnapshotJobs;
  return *jobs;
}

namespace {

std::tm Local(cron::Time t) {
  std::time_t tt = cron::Clock::to_time_t(t);
  std::tm tm{};
  base::localzone::ToLocal(tt, tm);  // the zone the server is set to, not the host's at start
  return tm;
}

// Days since the epoch of the civil date in `tm`.
int64_t DayNumber(const std::tm& tm) {
  std::tm d{};
  d.tm_year = tm.tm_year;
  d.tm_mon = tm.tm_mon;
  d.tm_mday = tm.tm_mday;
  return static_cast<int64_t>(timegm(&d)) / 86400;
}

int DaysInMonth(int year, int mon) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mon != 1) return kDays[mon];
  int y = year + 1900;
  return (y % 4 == 0 && (y % 100 != 0 || y % 400 == 0)) ? 29 : 28;
}

}  // namespace

base::Result<std::string> SnapshotCronSpec(const db::ScheduledSnapshot& sn, cron::Time start) {
  std::tm lt = Local(start);
  std::time_t tt = cron::Clock::to_time_t(start);
  std::tm ut{};
  gmtime_r(&tt, &ut);
  const std::string M = std::to_string(lt.tm_min), H = std::to_string(lt.tm_hour),
                    D = std::to_string(lt.tm_mday), O = std::to_string(lt.tm_mon + 1);
  if (sn.Frequency == "once") return {M + " " + H + " " + D + " " + O + " *", {}};
  if (sn.Frequency == "hourly") return {M + " * * * *", {}};
  if (sn.Frequency == "daily") return {M + " " + H + " * * *", {}};
  if (sn.Frequency == "weekly") {
    // The week days are the UTC days of the start's time of day; the local day may be the one
    // before or after.
    int shift = static_cast<int>(DayNumber(lt) - DayNumber(ut));
    std::string days;
    size_t from = 0;
    for (;;) {
      size_t at = sn.DaysOfWeek.find(',', from);
      std::string d = sn.DaysOfWeek.substr(from, at == std::string::npos ? std::string::npos : at - from);
      int v = 0;
      try {
        size_t used = 0;
        v = std::stoi(d, &used);
        if (used != d.size()) throw std::invalid_argument(d);
      } catch (const std::exception&) {
        return {{}, base::Error("invalid day of week \"" + d + "\"")};
      }
      days += (days.empty() ? "" : ",") + std::to_string(((v + shift) % 7 + 7) % 7);
      if (at == std::string::npos) break;
      from = at + 1;
    }
    return {M + " " + H + " * * " + days, {}};
  }
  if (sn.Frequency == "monthly") {
    // From the 29th on, the shorter months run on their last day.
    return {M + " " + H + " " + (lt.tm_mday > 28 ? std::string("28-31") : D) + " * *", {}};
  }
  return {{}, base::Error("Invalid frequency mode field provided.")};
}

bool SnapshotDueAt(const db::ScheduledSnapshot& sn, cron::Time start, cron::Time at) {
  std::tm ls = Local(start), la = Local(at);
  if (sn.Frequency == "daily") {
    int64_t n = sn.EveryDay > 0 ? sn.EveryDay : 1;
    int64_t days = DayNumber(la) - DayNumber(ls);
    return days >= 0 && days % n == 0;
  }
  if (sn.Frequency == "monthly") {
    int64_t n = sn.EveryMonth > 0 ? sn.EveryMonth : 1;
    int64_t months = (la.tm_year * 12 + la.tm_mon) - (ls.tm_year * 12 + ls.tm_mon);
    if (months < 0 || months % n != 0) return false;
    return la.tm_mday == std::min(ls.tm_mday, DaysInMonth(la.tm_year, la.tm_mon));
  }
  return true;
}

void schedSnapsCtrl::UpdateScheduledSnapshotStatus(const ScheduledSnapshot& sn, const std::string& status,
                                                   const base::Error& err) {
  auto [row, rerr] = db::GetScheduledSnapshot(ctx_.DB(), sn.ID);
  if (rerr) {
    ctx_.Log().Error("Failed to update scheduled snapshot, error: ", rerr.Text());
    return;
  }
  row.Status = status;
  if (err) row.ErrorMessage = err.Text();
  // Only these columns: a run storing its LastRunDate at the same time keeps it.
  base::Error uerr = err ? db::updateFields(ctx_.DB(), row, "scheduled snapshots", {"Status", "ErrorMessage"})
                          : db::updateFields(ctx_.DB(), row, "scheduled snapshots", {"Status"});
  if (uerr) ctx_.Log().Error(uerr);
}

void schedSnapsCtrl::kickOffBackup(const ScheduledSnapshot& sn, std::string_view role, const Instance& vm) {
  ctx_.Log().Info("KickOffBackup for instanceID: ", vm.ID);
  auto ic = NewInstanceCtrl(ctx_);
  auto [row, err] = CreateInstanceBackup(ic, vm.ID, sn.UUID, sn.ResourceGroupID, role);
  if (err) {
    ctx_.Log().Error("Failed to create an instance snapshot with, error ", err.Text());
    db::CreateAlarmEntry(ctx_.DB(), "Error: " + err.Text(), "Failure", "KickOffBackup",
                         "Failed to create an instance snapshot");
    return;
  }
  auto [s, serr] = db::GetScheduledSnapshot(ctx_.DB(), sn.ID);
  if (serr) {
    ctx_.Log().Error("Failed to update scheduled snapshot, error: ", serr.Text());
    return;
  }
  s.LastRunDate = app::RootClock().Now();
  if (auto uerr = db::updateFields(ctx_.DB(), s, "scheduled snapshots", {"LastRunDate"})) ctx_.Log().Error(uerr);
}

void schedSnapsCtrl::addCronTask(const ScheduledSnapshot& sn, std::string_view role, const Instance& vm) {
  const std::string id = std::to_string(sn.ID);
  auto [start, serr] = ConstructSchedSnapDateTime(sn.StartDate, sn.Time12H);
  if (serr) {
    std::string text = "Could not parse start date and time of scheduled task " + id + "." + ", " + serr.Text();
    ctx_.Log().Error(text);
    UpdateScheduledSnapshotStatus(sn, "error", base::Error(text));
    return;
  }
  auto [end, eerr] = ConstructSchedSnapDateTime(sn.EndDate, sn.Time12H);
  if (eerr) {
    std::string text = "Could not parse end date adn time of scheduled task " + id + "." + ", " + eerr.Text();
    ctx_.Log().Error(text);
    UpdateScheduledSnapshotStatus(sn, "error", base::Error(text));
    return;
  }
  if (end < app::RootClock().Now()) {
    UpdateScheduledSnapshotStatus(sn, "completed");
    return;
  }
  db::ScheduledSnapshot rec;
  rec.Frequency = sn.Frequency;
  rec.EveryDay = sn.Daily.EveryDay;
  rec.DaysOfWeek = sn.Weekly.DaysOfWeek ? [&] {
    std::string s;
    for (const auto& d : *sn.Weekly.DaysOfWeek) s += (s.empty() ? "" : ",") + d;
    return s;
  }() : "";
  rec.EveryMonth = sn.Monthly.EveryMonth;
  auto [spec, perr] = SnapshotCronSpec(rec, start);
  if (perr) {
    ctx_.Log().Error(perr);
    UpdateScheduledSnapshotStatus(sn, "error", perr);
    return;
  }
  ctx_.Log().Info("Cron job for scheduled snapshot  ", id, " and frequency ", sn.Frequency, " spec ", spec);

  base::Error added;
  std::unique_ptr<cron::Table> replaced;
  {
    auto& jobs = CronSnapsJobs();
    std::lock_guard<std::mutex> g(jobs.mu);
    auto table = std::make_unique<cron::Table>(jobs.options);
    std::string roleText(role);
    auto job = [sn, roleText, vm, rec, start] {
      if (!SnapshotDueAt(rec, start, app::RootClock().Now())) return;
      auto ctx = app::Context::Job("sched-snap-" + uuid::NewUUIDV4());
      schedSnapsCtrl(ctx).kickOffBackup(sn, roleText, vm);
    };
    auto [entry, aerr] = table->Add(spec, job);
    added = aerr;
    auto& slot = jobs.tables[sn.ID];
    replaced = std::move(slot);
    slot = std::move(table);
  }
  if (replaced) replaced->Stop();
  if (added) {
    ctx_.Log().Error(added);
    UpdateScheduledSnapshotStatus(sn, "error", added);
    return;
  }
  UpdateScheduledSnapshotStatus(sn, "pending");
}

void schedSnapsCtrl::StartAll(std::string_view role) {
  auto ic = NewInstanceCtrl(ctx_);
  auto [incomplete, ierr] = GetIncompletes(db::AdminRole());  // a failed read is logged; nothing starts
  for (const auto& sn : incomplete) {
    auto [vm, err] = ic.GetInstance(sn.InstanceID, sn.ResourceGroupID, role);
    if (err) {
      ctx_.Log().Error("Could not Get Instance From Resource Group, error: ", err.Text());
      continue;
    }
    addCronTask(sn, role, vm);
  }
}

void schedSnapsCtrl::CheckScheduledSnapshots() {
  // One check at a time: two overlapping checks would start and stop the same tables.
  static std::mutex checking;
  std::lock_guard<std::mutex> one(checking);
  auto [incomplete, ierr] = GetIncompletes(db::AdminRole());  // a failed read is logged; nothing is checked
  for (const auto& sn : incomplete) {
    const std::string id = std::to_string(sn.ID);
    auto [start, serr] = ConstructSchedSnapDateTime(sn.StartDate, sn.Time12H);
    if (serr) {
      std::string text = "Could not parse start date and time of scheduled task " + id + "." + ", error: " + serr.Text();
      ctx_.Log().Error(text);
      UpdateScheduledSnapshotStatus(sn, "error", base::Error(text));
      continue;
    }
    auto [end, eerr] = ConstructSchedSnapDateTime(sn.EndDate, sn.Time12H);
    if (eerr) {
      std::string text = "Could not parse end date and time of scheduled task " + id + "." + ", error: " + eerr.Text();
      ctx_.Log().Error(text);
      UpdateScheduledSnapshotStatus(sn, "error", base::Error(text));
      continue;
    }
    const auto now = app::RootClock().Now();
    if (now - end >= std::chrono::seconds(60)) {
      ctx_.Log().Info("Stop the cron job of scheduler snapshot ", id);
      UpdateScheduledSnapshotStatus(sn, "completed");
      std::unique_ptr<cron::Table> stopped;
      {
        auto& jobs = CronSnapsJobs();
        std::lock_guard<std::mutex> g(jobs.mu);
        auto it = jobs.tables.find(sn.ID);
        if (it != jobs.tables.end()) {
          stopped = std::move(it->second);
          jobs.tables.erase(it);
        }
      }
      if (stopped) stopped->Stop();
      continue;
    }
    if (sn.Status == "pending" && start - now < std::chrono::minutes(60)) {
      ctx_.Log().Info("Start the cron job of scheduler snapshot ", id);
      UpdateScheduledSnapshotStatus(sn, "active");
      auto& jobs = CronSnapsJobs();
      std::lock_guard<std::mutex> g(jobs.mu);
      auto it = jobs.tables.find(sn.ID);
      if (it != jobs.tables.end()) it->second->Start();
    }
  }
}

void StartAllScheduledSnapshots(app::Context& ctx) { NewSchedSnapCtrl(ctx).StartAll(db::AdminRole()); }
void CheckScheduledSnapshots(app::Context& ctx) { NewSchedSnapCtrl(ctx).CheckScheduledSnapshots(); }

}  // namespace models
