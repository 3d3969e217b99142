/*
 * Stored schedule rows become served records here, and requests to list, read, create or delete a
 * schedule are answered after a permission check on its resource group. Creation runs through
 * permission, group, cluster, storage provider, open-schedule limit, VM lookup and validation
 * before it stores a row and hands it to addCronTask. Deletion takes the schedule's job out of the
 * shared job table first and removes the row afterwards. The date and time parsers serve both the
 * validation and the job code, so both read the texts as the same UTC instants.
 */
#include "models/backups/scheduled_snapshots.hpp"

#include <charconv>
#include <ctime>

#include <algorithm>

#include "app/root.hpp"
#include "db/clusters/alert.hpp"
#include "db/clusters/cluster.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "db/backups/vm_backup.hpp"
#include "models/accounts/permissions.hpp"
#include "errors/errors.hpp"
#include "ids/uuid.hpp"

namespace models {

namespace {


// The dash also reaches the job code, which works on serialized records: a row with an empty end
// date arrives there as "-" and fails to parse as a date.
std::string DashWhenEmpty(const std::string& s) { return s.empty() ? "-" : s; }

// Empty parts are kept, so "1,,3" gives "1", "" and "3", and an empty input gives one empty string
// rather than an empty list.
std::vector<std::string> SplitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t at = s.find(',', from);
    out.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return out;
    from = at + 1;
  }
}

std::string JoinComma(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
  return out;
}

// Stricter than std::stoi, which takes leading spaces and signs and ignores trailing text. The
// parsers below call it first, so that stoi gets plain digits and cannot throw on them.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

// Builds the record that callers receive and that the job functions take as their input, so a
// change of a text here also changes what they parse.
ScheduledSnapshot serializeScheduledSnapshot(const db::ScheduledSnapshot& r) {
  ScheduledSnapshot s;
  s.ID = r.ID;
  s.UUID = r.UUID;
  s.ResourceGroupID = r.ResourceGroupID;
  s.ClusterRegion = DashWhenEmpty(r.ClusterRegion);
  s.ClusterName = DashWhenEmpty(r.ClusterName);
  s.InstanceID = r.InstanceID;
  s.InstanceName = DashWhenEmpty(r.InstanceName);
  s.StartDate = r.StartDateAt;
  s.EndDate = DashWhenEmpty(r.EndDateAt);
  s.Time12H = r.Time12H;
  s.Status = r.Status;
  s.ErrorMessage = r.ErrorMessage;
  // A schedule that has not run keeps LastRunDate unset instead of getting an empty text.
  if (r.LastRunDate) s.LastRunDate = db::FormatRFC3339(*r.LastRunDate);
  s.Frequency = r.Frequency;
  s.Daily.EveryDay = r.EveryDay;
  // Without this test an empty column would become a list holding one empty day.
  if (!r.DaysOfWeek.empty()) s.Weekly.DaysOfWeek = SplitComma(r.DaysOfWeek);
  s.Monthly.EveryMonth = r.EveryMonth > 0 ? r.EveryMonth : 0;
  s.MaxNumberBackups = r.MaxNumberBackups;
  return s;
}

// Takes one or two hour digits, two minute digits, a space and an upper-case AM or PM. "9:05 PM"
// has its colon at 1 and a length of 7, and gives {21, 5}.
base::Result<std::pair<int, int>> ParseTime12H(std::string_view t) {
  auto bad = [&] {
    return base::Result<std::pair<int, int>>{{}, base::Error("parsing time \"" + std::string(t) +
                                                             "\" as \"3:04 PM\": cannot parse")};
  };
  size_t colon = t.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 2) return bad();
  std::string_view hh = t.substr(0, colon);
  // The exact length, colon + 6, keeps the fixed offsets below inside the text: minutes at colon +
  // 1, the space at colon + 3, the half of the day at colon + 4.
  if (!AllDigits(hh) || t.size() != colon + 6) return bad();
  std::string_view mm = t.substr(colon + 1, 2);
  if (!AllDigits(mm) || t[colon + 3] != ' ') return bad();
  std::string_view ampm = t.substr(colon + 4);
  if (ampm != "AM" && ampm != "PM") return bad();
  int h = std::stoi(std::string(hh)), m = std::stoi(std::string(mm));
  if (h > 12) return {{}, base::Error("parsing time \"" + std::string(t) + "\": hour out of range")};
  if (m > 59) return {{}, base::Error("parsing time \"" + std::string(t) + "\": minute out of range")};
  // Twelve counts as zero before the PM shift: "12:15 AM" becomes 0:15 and "12:15 PM" becomes
  // 12:15.
  if (h == 12) h = 0;
  if (ampm == "PM") h += 12;
  return {{h, m}, {}};
}

// Returns the day with its time fields at zero; ConstructSchedSnapDateTime fills them in.
base::Result<std::tm> ParseSchedDate(std::string_view d) {
  auto bad = [&](const std::string& why) {
    return base::Result<std::tm>{{}, base::Error("parsing time \"" + std::string(d) + "\": " + why)};
  };
  // The length is tested first, because the fixed positions that follow may only be read in a text
  // of ten characters.
  if (d.size() != 10 || d[4] != '-' || d[7] != '-' || !AllDigits(d.substr(0, 4)) || !AllDigits(d.substr(5, 2)) ||
      !AllDigits(d.substr(8, 2)))
    return bad("cannot parse as \"2006-01-02\"");
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so "2026-01-05" is stored as 126, 0 and 5.
  tm.tm_year = std::stoi(std::string(d.substr(0, 4))) - 1900;
  tm.tm_mon = std::stoi(std::string(d.substr(5, 2))) - 1;
  tm.tm_mday = std::stoi(std::string(d.substr(8, 2)));
  if (tm.tm_mon < 0 || tm.tm_mon > 11) return bad("month out of range");
  // timegm normalizes an impossible day instead of refusing it: 2026-02-30 comes back as March 2.
  // Comparing the round trip with the input catches this, and also day 00. It works on a copy
  // because timegm rewrites its argument.
  std::tm check = tm;
  std::time_t t = timegm(&check);
  std::tm back{};
  gmtime_r(&t, &back);
  if (back.tm_mday != tm.tm_mday || back.tm_mon != tm.tm_mon) return bad("day out of range");
  return {tm, {}};
}

// The time is parsed before the date, so its error wins when both are bad. On failure the value is
// just the current time, so callers must look at the error before using it.
base::Result<cron::Time> ConstructSchedSnapDateTime(std::string_view date, std::string_view time12h) {
  auto [hm, terr] = ParseTime12H(time12h);
  if (terr) return {cron::Clock::now(), terr};
  auto [tm, derr] = ParseSchedDate(date);
  if (derr) return {cron::Clock::now(), derr};
  tm.tm_hour = hm.first;
  tm.tm_min = hm.second;
  tm.tm_sec = 0;
  // timegm reads the fields as UTC whatever the process's zone, so "2026-01-01" with "10:30 AM" is
  // 10:30 UTC.
  return {cron::Clock::from_time_t(timegm(&tm)), {}};
}

// The result of storing the alert is dropped, so a failed write does not change the outcome of the
// operation that reports it.
void CreateScheduledSnapshotAlarmEntry(db::Handle& h, const std::string& description, const std::string& level,
                                       const std::string& title, uint32_t clusterID) {
  db::Alert a;
  a.ObjectType = "Scheduled Snapshot";
  a.Description = description;
  a.Level = level;
  a.Title = title;
  a.ClusterID = clusterID;
  (void)a.Create(h);
}

// ---- the controller ----

base::Result<std::vector<ScheduledSnapshot>> schedSnapsCtrl::GetAll(std::string_view role) {
  auto [rows, err] = db::GetScheduledSnapshots(ctx_.DB());
  // Logging and failing are decided separately: an error that ListFailed does not pass on leaves
  // the list to be built from the rows that were returned.
  if (err && db::ReadFailed(err)) ctx_.Log().Error(err);
  if (base::Error failed = db::ListFailed(err)) return {{}, failed};
  std::vector<ScheduledSnapshot> out;
  // Rows of groups the role may not use are left out silently; they do not make the call fail.
  for (const auto& r : rows)
    if (HasPermissionAtRG(std::string(role), r.ResourceGroupID)) out.push_back(serializeScheduledSnapshot(r));
  return {std::move(out), {}};
}

base::Result<std::vector<ScheduledSnapshot>> schedSnapsCtrl::GetIncompletes(std::string_view role) {
  // StartAll and the minute check also read their schedules through this method, with the
  // administrator role.
  auto [rows, err] = db::GetIncompleteScheduledSnapshots(ctx_.DB());
  if (err && db::ReadFailed(err)) ctx_.Log().Error(err);
  if (base::Error failed = db::ListFailed(err)) return {{}, failed};
  std::vector<ScheduledSnapshot> out;
  for (const auto& r : rows)
    if (HasPermissionAtRG(std::string(role), r.ResourceGroupID)) out.push_back(serializeScheduledSnapshot(r));
  return {std::move(out), {}};
}

base::Result<ScheduledSnapshot> schedSnapsCtrl::Get(uint32_t id, std::string_view role) {
  auto [row, err] = db::GetScheduledSnapshot(ctx_.DB(), id);
  // Whatever made the lookup fail, the caller gets a 404; the cause is only in the log.
  if (err) {
    ctx_.Log().Error(err);
    return {{}, errors::Refuse(404, 10112102, "Scheduled Snapshot not found.")};
  }
  if (!HasPermissionAtRG(std::string(role), row.ResourceGroupID)) {
    return {{}, errors::Refuse(403, 10112110, "You are not allowed to access the specified scheduled snapshot.")};
  }
  return {serializeScheduledSnapshot(row), {}};
}

// Collects the errors of all fields before answering, so one call reports every problem it finds.
// An empty error means the options passed.
base::Error schedSnapsCtrl::validate(const ScheduledSnapshotOpts& o) {
  std::vector<errors::FieldError> errs;
  auto add = [&](int64_t code, const char* field, std::string msg) {
    errs.push_back({.ErrorCode = code, .Message = std::move(msg), .Field = field});
  };
  auto [hm, terr] = ParseTime12H(o.Time12H);
  if (terr) add(10112112, "time", "Could not parse time of new scheduled task." + terr.Text() + ".");
  auto [sd, serr] = ParseSchedDate(o.StartDate);
  if (serr) add(10112114, "start date", "Could not parse start date of new scheduled task." + serr.Text() + ".");
  // The start instant exists only when both texts parse; otherwise their own errors are enough.
  if (!terr && !serr) {
    auto [start, cerr] = ConstructSchedSnapDateTime(o.StartDate, o.Time12H);
    // The comparison is strict: at 10:00:00 a start at 10:03 is refused and one at 10:04 is
    // accepted.
    if (!cerr && start < app::RootClock().Now() + std::chrono::minutes(4)) {
      add(10112113, "time", "Creating a snapshot job is not available in less than 4 minutes from the creation.");
    }
  }
  if (o.Frequency != "once") {
    // A missing end date is parsed as an empty text, which fails, so every frequency other than
    // "once" must give one.
    auto [ed, eerr] = ParseSchedDate(o.EndDate.value_or(""));
    if (eerr) add(10112115, "end date", "Could not parse end date of new scheduled task." + eerr.Text() + ".");
  }
  static const std::vector<std::string> kFreqs = {"once", "hourly", "daily", "weekly", "monthly"};
  if (std::find(kFreqs.begin(), kFreqs.end(), o.Frequency) == kFreqs.end()) {
    add(10112116, "frequency mode", "Invalid frequency mode field provided.");
  }
  if (o.Frequency == "daily" && o.Daily.EveryDay == 0) {
    add(10112117, "every day", "every day field provided should not be empty.");
  }
  if (o.Frequency == "weekly") {
    // value_or returns a temporary here; binding it to a const reference keeps it alive for the
    // loop.
    const auto& days = o.Weekly.DaysOfWeek.value_or(std::vector<std::string>{});
    if (days.empty()) add(10112118, "every weeks", "every weeks field provided should not be empty.");
    for (const auto& d : days) {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
      if (ec != std::errc() || p != d.data() + d.size()) v = 0;
      if (v < 0 || v > 6) add(10112119, "days", "The day of the weeks must be in range [0-6].");
    }
  }
  if (o.Frequency == "monthly" && (o.Monthly.EveryMonth < 1 || o.Monthly.EveryMonth > 12)) {
    add(10112120, "every month", "Invalid every month field provided.");
  }
  if (errs.empty()) return {};
  return errors::NewError(std::move(errs), 10112107,
                         base::Error("Validation error occurred during scheduled snapshot creation."))
      .WithStatus(422);
}

// The order of the checks decides which error wins: a request with bad dates for an unknown VM
// gets the 404, not the 422.
base::Result<ScheduledSnapshot> schedSnapsCtrl::Create(std::string_view role, const ScheduledSnapshotOpts& o) {
  db::Handle& h = ctx_.DB();
  // Captured by reference in refuse: alerts carry cluster 0 until the cluster is found, and its ID
  // from then on.
  uint32_t alertCluster = 0;
  // Common exit of the refusals: logs the error, stores a failure alert and returns the error. The
  // alert prefers the message of the JSON form when the error has one.
  auto refuse = [&](const base::Error& e) -> base::Result<ScheduledSnapshot> {
    ctx_.Log().Error(e);
    const auto* j = errors::AsJson(e);
    CreateScheduledSnapshotAlarmEntry(h, j ? j->Message : e.Text(), "Failure", "Failed to create scheduled snapshot",
                                      alertCluster);
    return {{}, e};
  };

  // A role that may not use the group learns nothing of it (its cluster, its provider, the
  // VM's schedules): it gets the answer the VM lookup gives it.
  if (!HasPermissionAtRG(std::string(role), o.ResourceGroupID)) {
    return refuse(errors::Refuse(404, 10112106, "Instance not found."));
  }
  auto [rg, rerr] = db::GetResourceGroup(h, o.ResourceGroupID);
  if (rerr) return refuse(errors::Refuse(404, 10112104, "Resource Group not found."));
  auto [cl, cerr] = db::GetCluster(h, rg.ClusterID);
  if (cerr || cl.Name.empty()) return refuse(errors::Refuse(404, 10112104, "Cluster not found."));
  alertCluster = cl.ID;
  // An unset provider and a stored 0 both count as having none.
  if (!cl.GeneralStorageProviderID || *cl.GeneralStorageProviderID == 0) {
    return refuse(
        errors::Refuse(404, 10112122, "Operation not supported as cluster has no general storage provider set up."));
  }
  auto [open, oerr] = db::GetScheduledSnapshotsNonCompletedByInstance(h, o.InstanceID);
  ctx_.Log().Info("Active snap-shots jobs: ", open.size());
  // The new schedule is not counted yet, hence >=: with a limit of 3, three open schedules already
  // refuse a fourth.
  if (static_cast<int64_t>(open.size()) >= ctx_.Conf().MaxSchedSnapsPerVM) {
    return refuse(errors::Refuse(409, 10112105, "Maximum scheduled snapshots for instance limit reached."));
  }
  auto ic = NewInstanceCtrl(ctx_);
  auto [vm, verr] = ic.GetInstance(o.InstanceID, o.ResourceGroupID, role);
  if (verr) {
    ctx_.Log().Error(verr);
    return refuse(errors::Refuse(404, 10112106, "Instance not found."));
  }
  // The field errors go to the log, while the answer and the alert carry the general message.
  if (auto verr2 = validate(o)) {
    ctx_.Log().Error(verr2);
    return refuse(errors::Refuse(422, 10112107, "Validation error occurred during scheduled snapshot creation."));
  }

  db::ScheduledSnapshot row;
  row.UUID = uuid::NewUUIDV4();
  row.ResourceGroupID = o.ResourceGroupID;
  row.ClusterRegion = cl.Region;
  row.ClusterName = cl.Name;
  row.InstanceID = o.InstanceID;
  row.InstanceName = vm.Name;
  row.MaxNumberBackups = o.MaxNumberBackups;
  row.StartDateAt = o.StartDate;
  // A "once" schedule ends at the instant it starts, since both dates share Time12H. The minute
  // check therefore completes it a minute after its start.
  row.EndDateAt = o.Frequency == "once" ? o.StartDate : o.EndDate.value_or("");
  row.Time12H = o.Time12H;
  row.Status = "pending";
  row.Frequency = o.Frequency;
  // Only the step of the chosen frequency is stored; values sent for the others are ignored.
  if (o.Frequency == "daily") row.EveryDay = o.Daily.EveryDay;
  if (o.Frequency == "weekly") row.DaysOfWeek = JoinComma(o.Weekly.DaysOfWeek.value_or(std::vector<std::string>{}));
  if (o.Frequency == "monthly") row.EveryMonth = o.Monthly.EveryMonth;
  if (auto ierr = row.Create(h)) {
    // Without a row there is no schedule to run or to show.
    ctx_.Log().Error(ierr);
    return {{}, ierr.WithStatus(500)};
  }
  // Serialized after the insert, because the job is filed under the row's ID.
  ScheduledSnapshot served = serializeScheduledSnapshot(row);
  // Returns nothing: a failure to register is written to the row's status, while the record served
  // here keeps the status it was built with.
  addCronTask(served, role, vm);
  CreateScheduledSnapshotAlarmEntry(h, "", "Success", "Scheduled snapshot created", cl.ID);
  return {std::move(served), {}};
}

base::Result<base::Empty> schedSnapsCtrl::Delete(uint32_t id, std::string_view role) {
  auto [row, err] = db::GetScheduledSnapshot(ctx_.DB(), id);
  if (err) {
    ctx_.Log().Error(err);
    return {{}, errors::Refuse(404, 10112109, "Scheduled Snapshot not found.")};
  }
  if (!HasPermissionAtRG(std::string(role), row.ResourceGroupID)) {
    return {{}, errors::Refuse(403, 10112111, "You are not allowed to delete the specified scheduled snapshot.")};
  }
  // Declared outside the block so that the table outlives the lock and can be stopped after its
  // release.
  std::unique_ptr<cron::Table> stopped;
  {
    auto& jobs = CronSnapsJobs();
    std::lock_guard<std::mutex> g(jobs.mu);
    auto it = jobs.tables.find(row.ID);
    if (it != jobs.tables.end()) {
      ctx_.Log().Info("Stop the cron job ID: ", row.ID);
      // Ownership moves out before the erase; otherwise erasing the entry would destroy the table
      // while the lock is held.
      stopped = std::move(it->second);
      jobs.tables.erase(it);
    }
  }
  // Stopped outside the table's lock: a run in flight may need the lock to finish.
  if (stopped) stopped->Stop();
  if (auto derr = row.Delete(ctx_.DB())) {
    ctx_.Log().Error(derr);
    return {{}, derr.WithStatus(500)};
  }
  return {{}, {}};
}

}  // namespace models
