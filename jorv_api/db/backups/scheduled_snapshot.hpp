// Schedules that take backups of a VM on a calendar.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace db {

// A backup schedule for one instance. The dates and the time of day are kept as plain text, and
// nothing in this type parses or checks them.
struct ScheduledSnapshot : sql::Model {
  static constexpr const char* kTable = "scheduled_snapshots";

  std::string UUID;
  uint32_t ResourceGroupID = 0;
  std::string ClusterRegion;
  std::string ClusterName;
  uint32_t InstanceID = 0;
  std::string InstanceName;
  std::string StartDateAt;
  std::string EndDateAt;
  std::string Time12H;
  // The queries compare these exact words, so a new state needs a look at both kinds of status
  // filter: the one that lists wanted states and the ones that list unwanted states.
  std::string Status;  // "pending", "active", "completed", "error"
  std::string ErrorMessage;
  // Nullable, so a schedule without a recorded run is distinct from one with any real time.
  NullTime LastRunDate;
  std::string Frequency;  // "once", "daily", "weekly", "monthly"
  int64_t EveryDay = 0;
  std::string DaysOfWeek;
  int64_t EveryMonth = 0;
  uint32_t MaxNumberBackups = 0;

  // Passes the members by reference, so one list serves visitors that read the row and visitors
  // that fill it. A member left out here is unknown to both. Only the resource group and instance
  // IDs ask for an index.
  template <class V>
  void Fields(V& v) {
    v("UUID", UUID);
    v("ResourceGroupID", ResourceGroupID, {.index = true});
    v("ClusterRegion", ClusterRegion);
    v("ClusterName", ClusterName);
    v("InstanceID", InstanceID, {.index = true});
    v("InstanceName", InstanceName);
    v("StartDateAt", StartDateAt);
    v("EndDateAt", EndDateAt);
    v("Time12H", Time12H);
    v("Status", Status);
    // Error texts are of any length.
    v("ErrorMessage", ErrorMessage, {.type = "text"});
    v("LastRunDate", LastRunDate);
    v("Frequency", Frequency);
    v("EveryDay", EveryDay);
    v("DaysOfWeek", DaysOfWeek);
    v("EveryMonth", EveryMonth);
    v("MaxNumberBackups", MaxNumberBackups);
  }

  base::Error Create(Handle& tx);
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);
};

base::Error DeleteScheduledSnapshotsByResourceGroupID(Handle& tx, uint32_t rgID);
base::Result<ScheduledSnapshot> GetScheduledSnapshot(Handle& tx, uint32_t snID);
base::Result<ScheduledSnapshot> GetScheduledSnapshotByUUID(Handle& tx, const std::string& uuid);
// Newest first.
base::Result<std::vector<ScheduledSnapshot>> GetScheduledSnapshots(Handle& tx);
// "active" or "pending", newest first.
base::Result<std::vector<ScheduledSnapshot>> GetIncompleteScheduledSnapshots(Handle& tx);
// Neither "completed" nor "error", newest first.
base::Result<std::vector<ScheduledSnapshot>> GetScheduledSnapshotsNonCompletedByInstance(
    Handle& tx, uint32_t instanceID);
// Uses the same status test as the query by instance, but across all instances and without asking
// for an order, so callers must not rely on newest first.
base::Result<std::vector<ScheduledSnapshot>> GetScheduledSnapshotsNonCompleted(Handle& tx);

}  // namespace db
