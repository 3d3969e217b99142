/*
 * Stores the VM sizes of the clusters and finds them by cluster, alone or with a row ID or
 * QuenlorID. The single-row methods and the lookups return what the shared helpers give.
 */
#include "db/storage/flavor.hpp"

namespace db {

namespace {
constexpr const char* kWhat = "flavor";
}

base::Error Flavor::Create(Handle& tx) { return createRow(tx, *this, kWhat); }
base::Error Flavor::Update(Handle& tx) { return saveRow(tx, *this, kWhat); }
base::Error Flavor::Delete(Handle& tx) { return softDeleteRow(tx, *this, kWhat); }

base::Error DeleteFlavorsByClusterID(Handle& tx, uint32_t clusterID) {
  // Selects on the cluster only, so flavors with InUse set are deleted too.
  return softDeleteWhere<Flavor>(tx, kWhat, "`cluster_id` = ?", {clusterID});
}
base::Result<Flavor> GetFlavorByClusterIDAndID(Handle& tx, uint32_t clusterID, uint32_t id) {
  return getOne<Flavor>(tx, kWhat, "`cluster_id` = ? AND `id` = ?", {clusterID, id});
}
base::Result<Flavor> GetFlavorByClusterIDAndQuenlorID(Handle& tx, uint32_t clusterID,
                                                                 uint32_t quenlorID) {
  // Passes a number, where datastores and disks pass text.
  return FindByClusterAndControllerID<Flavor>(tx, clusterID, quenlorID, kWhat);
}
base::Result<std::vector<Flavor>> GetFlavorsByClusterID(Handle& tx, uint32_t clusterID) {
  return FindByCluster<Flavor>(tx, clusterID, kWhat);
}

}  // namespace db
