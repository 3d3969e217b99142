/*
 * Stores scheduled snapshot rows and lists them by progress. The status is plain text in the row,
 * and the unfinished ones are picked in two ways: by naming the open statuses, or by excluding the
 * finished ones.
 */
#include "models/db/scheduled_snapshot.hpp"

namespace db {

namespace {
constexpr const char* kWhat = "scheduled snapshots";
constexpr const char* kNewest = "`created_at` DESC";
}  // namespace

utils::Error ScheduledSnapshot::Create(Handle& tx) { return createRow(tx, *this, kWhat); }
utils::Error ScheduledSnapshot::Update(Handle& tx) { return saveRow(tx, *this, kWhat); }
utils::Error ScheduledSnapshot::Delete(Handle& tx) { return softDeleteRow(tx, *this, kWhat); }

utils::Error DeleteScheduledSnapshotsByResourceGroupID(Handle& tx, uint32_t rgID) {
  return softDeleteWhere<ScheduledSnapshot>(tx, kWhat, "`resource_group_id` = ?", {rgID});
}
std::pair<ScheduledSnapshot, utils::Error> GetScheduledSnapshot(Handle& tx, uint32_t snID) {
  return getOne<ScheduledSnapshot>(tx, kWhat, "`id` = ?", {snID});
}
std::pair<ScheduledSnapshot, utils::Error> GetScheduledSnapshotByUUID(Handle& tx, const std::string& uuid) {
  return getOne<ScheduledSnapshot>(tx, kWhat, "`uuid` = ?", {uuid});
}
std::pair<std::vector<ScheduledSnapshot>, utils::Error> GetScheduledSnapshots(Handle& tx) {
  return getList<ScheduledSnapshot>(tx, kWhat, "", kNewest);
}
// Names the statuses it wants, so a row with a status other than these two is left out, unlike in
// the NonCompleted reads.
std::pair<std::vector<ScheduledSnapshot>, utils::Error> GetIncompleteScheduledSnapshots(Handle& tx) {
  return getList<ScheduledSnapshot>(tx, kWhat, "`status` IN (?, ?)", kNewest, {"active", "pending"});
}
std::pair<std::vector<ScheduledSnapshot>, utils::Error> GetScheduledSnapshotsNonCompletedByInstance(
    Handle& tx, uint32_t instanceID) {
  // Excludes the two end statuses instead, so a status added later counts as not completed without
  // a change here.
  return getList<ScheduledSnapshot>(tx, kWhat, "`instance_id` = ? AND `status` NOT IN (?, ?)", kNewest,
                                    {instanceID, "completed", "error"});
}
std::pair<std::vector<ScheduledSnapshot>, utils::Error> GetScheduledSnapshotsNonCompleted(Handle& tx) {
  // The empty order text means that no sorting is asked for, so callers must not rely on newest
  // first here.
  return getList<ScheduledSnapshot>(tx, kWhat, "`status` NOT IN (?, ?)", "", {"completed", "error"});
}

}  // namespace db
