/*
 * Stores the physical disks of the clusters and selects them by identity, by datastore, by node or
 * by whether they are initialised. Every lookup includes the cluster, so a disk of another cluster
 * is not returned even if its ID matches. The shared templates cover the plain cluster lookups;
 * the narrower ones write their condition here and bind the values in placeholder order.
 */
#include "db/storage/disk.hpp"

namespace db {

namespace {
constexpr const char* kWhat = "disk";
}

base::Error Disk::Create(Handle& tx) { return createRow(tx, *this, kWhat); }
base::Error Disk::Update(Handle& tx) { return saveRow(tx, *this, kWhat); }
base::Error Disk::Delete(Handle& tx) { return softDeleteRow(tx, *this, kWhat); }

base::Error DeleteDisksByClusterID(Handle& tx, uint32_t clusterID) {
  return softDeleteWhere<Disk>(tx, kWhat, "`cluster_id` = ?", {clusterID});
}
base::Result<Disk> GetDiskByClusterIDAndID(Handle& tx, uint32_t clusterID, uint32_t id) {
  return getOne<Disk>(tx, kWhat, "`cluster_id` = ? AND `id` = ?", {clusterID, id});
}
base::Result<Disk> GetDiskByClusterIDAndQuenlorID(Handle& tx, uint32_t clusterID,
                                                             const std::string& quenlorID) {
  return FindByClusterAndControllerID<Disk>(tx, clusterID, quenlorID, kWhat);
}
base::Result<std::vector<Disk>> GetDisksByClusterIDAndDatastoreID(Handle& tx, uint32_t clusterID,
                                                                            uint32_t datastoreID) {
  // In SQL an equals test never matches NULL, so a disk whose `datastore_id` is NULL is in no
  // datastore's list.
  return getList<Disk>(tx, kWhat, "`cluster_id` = ? AND `datastore_id` = ?", "", {clusterID, datastoreID});
}
base::Result<std::vector<Disk>> GetAllDisksByClusterID(Handle& tx, uint32_t clusterID) {
  return FindByCluster<Disk>(tx, clusterID, kWhat);
}
base::Result<std::vector<Disk>> GetInitialisedDisksByClusterID(Handle& tx, uint32_t clusterID) {
  // The flag is bound as a value, so this query and the one for unconfigured disks differ only in
  // true and false.
  return getList<Disk>(tx, kWhat, "`cluster_id` = ? AND `is_initialised` = ?", "", {clusterID, true});
}
base::Result<std::vector<Disk>> GetUnconfiguredDisksByClusterID(Handle& tx, uint32_t clusterID) {
  return getList<Disk>(tx, kWhat, "`cluster_id` = ? AND `is_initialised` = ?", "", {clusterID, false});
}
base::Result<std::vector<Disk>> GetUnconfiguredDisksByClusterIDAndNodeID(Handle& tx,
                                                                                   uint32_t clusterID,
                                                                                   const std::string& nodeID) {
  // BINARY makes the database compare the node byte by byte, whatever the column's collation:
  // "Node-A" does not match "node-a".
  return getList<Disk>(tx, kWhat, "`cluster_id` = ? AND `zk_group_id` = BINARY ? AND `is_initialised` = ?", "",
                       {clusterID, nodeID, false});
}
base::Result<Disk> GetUnconfiguredDiskByIDAndNodeIDAndClusterID(Handle& tx, uint32_t id,
                                                                          const std::string& node,
                                                                          uint32_t clusterID) {
  // The flag is part of the search, so a disk that has been initialised is not found here even
  // with the right ID, node and cluster. The caller sees the same outcome as for an unknown ID.
  return getOne<Disk>(tx, kWhat,
                      "`id` = ? AND `zk_group_id` = BINARY ? AND `cluster_id` = ? AND `is_initialised` = ?",
                      {id, node, clusterID, false});
}
base::Result<Disk> GetDiskByClusterIDAndZKGroupIDAndDeviceAndIP(Handle& tx, uint32_t clusterID,
                                                                          const std::string& zkGroup,
                                                                          const std::string& device,
                                                                          const std::string& ip) {
  // Finds a disk by where it sits, without any ID. Node and device are compared byte by byte, as
  // in "sda" against "SDA", while `ip` uses the column's normal comparison. Four values are bound,
  // three of them strings, so their order must be kept by hand.
  return getOne<Disk>(tx, kWhat, "`cluster_id` = ? AND `zk_group_id` = BINARY ? AND `device` = BINARY ? AND `ip` = ?",
                      {clusterID, zkGroup, device, ip});
}

}  // namespace db
