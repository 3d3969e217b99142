/*
 * Stores and reads the rows that track moves of VMs between clusters. The members of a row pass it
 * to shared helpers for insert, save and removal, while the free functions supply a condition and
 * the values bound to its question marks. Delete on a row is hard, but the two removals by cluster
 * are soft. Every call runs on the handle it is given and hands the helper's error or result
 * straight back to the caller.
 */
#include "db/backups/move_status.hpp"

namespace db {

namespace {
constexpr const char* kWhat = "moveStatuses";
}

base::Error MoveStatus::Create(Handle& tx) { return createRow(tx, *this, kWhat); }
base::Error MoveStatus::Update(Handle& tx) { return saveRow(tx, *this, kWhat); }
base::Error MoveStatus::Delete(Handle& tx) { return hardDeleteRow(tx, *this, kWhat); }

base::Error DeleteMoveStatusesByDestCluster(Handle& tx, uint32_t clusterID) {
  return softDeleteWhere<MoveStatus>(tx, kWhat, "`dest_cluster_id` = ?", {clusterID});
}
base::Error DeleteMoveStatusesBySrcCluster(Handle& tx, uint32_t clusterID) {
  return softDeleteWhere<MoveStatus>(tx, kWhat, "`src_cluster_id` = ?", {clusterID});
}
base::Result<MoveStatus> GetMoveStatusByID(Handle& tx, uint32_t moveID) {
  return getOne<MoveStatus>(tx, "move", "`id` = ?", {moveID});
}
base::Result<std::vector<MoveStatus>> GetMoveStatusesForInstance(Handle& tx, uint32_t instanceID) {
  return getList<MoveStatus>(tx, "moves", "`instance_id` = ?", "", {instanceID});
}
base::Result<std::vector<MoveStatus>> GetMoveStatusesBySrcResourceGroupID(Handle& tx,
                                                                                    uint32_t srcResourceGroupID) {
  return getList<MoveStatus>(tx, "moves", "`src_resource_group_id` = ?", "", {srcResourceGroupID});
}
base::Result<std::vector<MoveStatus>> GetOngoingMovesByDestClusterID(Handle& tx,
                                                                               uint32_t destClusterID) {
  // Values bind by position, so their order must follow the question marks: for cluster 7 the list
  // is true, then 7, and swapping them would compare the flag with the cluster ID.
  return getList<MoveStatus>(tx, "moves", "`ongoing` = ? AND `dest_cluster_id` = ?", "", {true, destClusterID});
}
base::Result<std::vector<MoveStatus>> GetOngoingMovesBySrcClusterID(Handle& tx,
                                                                              uint32_t srcClusterID) {
  return getList<MoveStatus>(tx, "moves", "`ongoing` = ? AND `src_cluster_id` = ?", "", {true, srcClusterID});
}
base::Result<std::vector<MoveStatus>> GetOngoingMoves(Handle& tx) {
  return getList<MoveStatus>(tx, "moves", "`ongoing` = ?", "", {true});
}

}  // namespace db
