/*
 * Stores disk rows and looks them up within one cluster, by row ID, controller ID, datastore, node
 * group or device address. Every lookup carries the cluster ID in its condition, so a disk of
 * another cluster is not returned even when its other values are equal. The is_initialised flag
 * splits a cluster's disks into those in use and those still unconfigured. Values are bound by
 * position, so a changed condition needs its value list changed in the same order.
 */
#include "models/db/disk.hpp"

namespace db {

namespace {
constexpr const char* kWhat = "disk";
}

utils::Error Disk::Create(Handle& tx) { return createRow(tx, *this, kWhat); }
utils::Error Disk::Update(Handle& tx) { return saveRow(tx, *this, kWhat); }
utils::Error Disk::Delete(Handle& tx) { return softDeleteRow(tx, *this, kWhat); }

// Soft-deletes by condition in one call, without loading the disks.
utils::Error DeleteDisksByClusterID(Handle& tx, uint32_t clusterID) {
  return softDeleteWhere<Disk>(tx, kWhat, "`cluster_id` = ?", {clusterID});
}
std::pair<Disk, utils::Error> GetDiskByClusterIDAndID(Handle& tx, uint32_t clusterID, uint32_t id) {
  return getOne<Disk>(tx, kWhat, "`cluster_id` = ? AND `id` = ?", {clusterID, id});
}
std::pair<Disk, utils::Error> GetDiskByClusterIDAndQuenlorID(Handle& tx, uint32_t clusterID,
                                                             const std::string& quenlorID) {
  return getOne<Disk>(tx, kWhat, "`cluster_id` = ? AND `quenlor_id` = ?", {clusterID, quenlorID});
}
std::pair<std::vector<Disk>, utils::Error> GetDisksByClusterIDAndDatastoreID(Handle& tx, uint32_t clusterID,
                                                                            uint32_t datastoreID) {
  return getList<Disk>(tx, kWhat, "`cluster_id` = ? AND `datastore_id` = ?", "", {clusterID, datastoreID});
}
std::pair<std::vector<Disk>, utils::Error> GetAllDisksByClusterID(Handle& tx, uint32_t clusterID) {
  return getList<Disk>(tx, kWhat, "`cluster_id` = ?", "", {clusterID});
}
// Together with GetUnconfiguredDisksByClusterID this splits the disks by one flag; a row with NULL
// in it would match neither, since SQL equality is not true for NULL.
std::pair<std::vector<Disk>, utils::Error> GetInitialisedDisksByClusterID(Handle& tx, uint32_t clusterID) {
  return getList<Disk>(tx, kWhat, "`cluster_id` = ? AND `is_initialised` = ?", "", {clusterID, true});
}
std::pair<std::vector<Disk>, utils::Error> GetUnconfiguredDisksByClusterID(Handle& tx, uint32_t clusterID) {
  return getList<Disk>(tx, kWhat, "`cluster_id` = ? AND `is_initialised` = ?", "", {clusterID, false});
}
// Despite its name, nodeID is compared with zk_group_id, so it takes the node's group text and not
// the numeric row ID.
std::pair<std::vector<Disk>, utils::Error> GetUnconfiguredDisksByClusterIDAndNodeID(Handle& tx,
                                                                                   uint32_t clusterID,
                                                                                   const std::string& nodeID) {
  return getList<Disk>(tx, kWhat, "`cluster_id` = ? AND `zk_group_id` = ? AND `is_initialised` = ?", "",
                       {clusterID, nodeID, false});
}
// The disk ID comes first and the cluster ID last, the reverse of GetDiskByClusterIDAndID. Both
// are uint32_t, so swapped arguments would still compile. A disk that is already initialised is
// not found, even with the right ID.
std::pair<Disk, utils::Error> GetUnconfiguredDiskByIDAndNodeIDAndClusterID(Handle& tx, uint32_t id,
                                                                          const std::string& node,
                                                                          uint32_t clusterID) {
  return getOne<Disk>(tx, kWhat,
                      "`id` = ? AND `zk_group_id` = ? AND `cluster_id` = ? AND `is_initialised` = ?",
                      {id, node, clusterID, false});
}
// All four values must match: the same device name on another node group or address is a different
// disk.
std::pair<Disk, utils::Error> GetDiskByClusterIDAndZKGroupIDAndDeviceAndIP(Handle& tx, uint32_t clusterID,
                                                                          const std::string& zkGroup,
                                                                          const std::string& device,
                                                                          const std::string& ip) {
  return getOne<Disk>(tx, kWhat, "`cluster_id` = ? AND `zk_group_id` = ? AND `device` = ? AND `ip` = ?",
                      {clusterID, zkGroup, device, ip});
}

}  // namespace db
