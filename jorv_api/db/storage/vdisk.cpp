/*
 * Stores and finds virtual disks through the shared row helpers. Both deletes are soft, and the
 * list by cluster no longer returns the rows afterwards. Errors use the label "vdisk" for one
 * record and "vdisks" for lists and the delete by cluster.
 */
#include "db/storage/vdisk.hpp"

namespace db {

base::Error VDisk::Create(Handle& tx) { return createRow(tx, *this, "vdisk"); }
base::Error VDisk::Update(Handle& tx) { return saveRow(tx, *this, "vdisk"); }
base::Error VDisk::Delete(Handle& tx) { return softDeleteRow(tx, *this, "vdisk"); }

base::Error DeleteVDisksByCluster(Handle& tx, uint32_t clusterID) {
  return softDeleteWhere<VDisk>(tx, "vdisks", "`cluster_id` = ?", {clusterID});
}
base::Result<std::vector<VDisk>> GetVDisksByInstance(Handle& tx, uint32_t instanceID) {
  // Not limited to a cluster: instance 8 brings back matching disks from every cluster.
  return getList<VDisk>(tx, "vdisks", "`instance_id` = ?", "", {instanceID});
}
base::Result<VDisk> GetVDiskByClusterIDAndID(Handle& tx, uint32_t clusterID, uint32_t id) {
  return getOne<VDisk>(tx, "vdisk", "`cluster_id` = ? AND `id` = ?", {clusterID, id});
}
base::Result<VDisk> GetVDiskByClusterIDAndQuenlorID(Handle& tx, uint32_t clusterID,
                                                               uint32_t quenlorID) {
  return FindByClusterAndControllerID<VDisk>(tx, clusterID, quenlorID, "vdisk");
}
base::Result<std::vector<VDisk>> GetVDisksByClusterID(Handle& tx, uint32_t clusterID) {
  return FindByCluster<VDisk>(tx, clusterID, "vdisks");
}

}  // namespace db
