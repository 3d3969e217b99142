/*
 * Stores and reads backup schedules through the shared row helpers. Removal is soft both for a
 * single row and for a whole resource group. Reads select by ID, UUID, instance or status, and
 * those that pass kNewest return the latest created schedule first.
 */
#include "db/backups/scheduled_snapshot.hpp"

namespace db {

namespace {
constexpr const char* kWhat = "scheduled snapshots";
constexpr const char* kNewest = "`created_at` DESC";
}  // namespace

base::Error ScheduledSnapshot::Create(Handle& tx) { return createRow(tx, *this, kWhat); }
base::Error ScheduledSnapshot::Update(Handle& tx) { return saveRow(tx, *this, kWhat); }
base::Error ScheduledSnapshot::Delete(Handle& tx) { return softDeleteRow(tx, *this, kWhat); }

base::Error DeleteScheduledSnapshotsByResourceGroupID(Handle& tx, uint32_t rgID) {
  return softDeleteWhere<ScheduledSnapshot>(tx, kWhat, "`resource_group_id` = ?", {rgID});
}
base::Result<ScheduledSnapshot> GetScheduledSnapshot(Handle& tx, uint32_t snID) {
  return getOne<ScheduledSnapshot>(tx, kWhat, "`id` = ?", {snID});
}
// BINARY makes MySQL compare bytes, so a UUID that differs only in letter case does not match.
base::Result<ScheduledSnapshot> GetScheduledSnapshotByUUID(Handle& tx, const std::string& uuid) {
  return getOne<ScheduledSnapshot>(tx, kWhat, "`uuid` = BINARY ?", {uuid});
}
base::Result<std::vector<ScheduledSnapshot>> GetScheduledSnapshots(Handle& tx) {
  return getList<ScheduledSnapshot>(tx, kWhat, "", kNewest);
}
base::Result<std::vector<ScheduledSnapshot>> GetIncompleteScheduledSnapshots(Handle& tx) {
  // Names the wanted states, while the NonCompleted queries name the unwanted ones. A row with
  // some other status text is therefore missing here but present there.
  return getList<ScheduledSnapshot>(tx, kWhat, "`status` IN (?, ?)", kNewest, {"active", "pending"});
}
base::Result<std::vector<ScheduledSnapshot>> GetScheduledSnapshotsNonCompletedByInstance(
    Handle& tx, uint32_t instanceID) {
  return getList<ScheduledSnapshot>(tx, kWhat, "`instance_id` = ? AND `status` NOT IN (?, ?)", kNewest,
                                    {instanceID, "completed", "error"});
}
base::Result<std::vector<ScheduledSnapshot>> GetScheduledSnapshotsNonCompleted(Handle& tx) {
  return getList<ScheduledSnapshot>(tx, kWhat, "`status` NOT IN (?, ?)", "", {"completed", "error"});
}

}  // namespace db
