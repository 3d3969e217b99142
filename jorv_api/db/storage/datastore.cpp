/*
 * Stores the datastores of the clusters and finds them by row ID, by cluster, or by cluster and
 * QuenlorID. Lookups on the cluster go through templates shared with the disks and flavors, and
 * the others spell out their condition here.
 */
#include "db/storage/datastore.hpp"

namespace db {

namespace {
constexpr const char* kWhat = "datastore";
}

base::Error Datastore::Create(Handle& tx) { return createRow(tx, *this, kWhat); }
base::Error Datastore::Update(Handle& tx) { return saveRow(tx, *this, kWhat); }
base::Error Datastore::Delete(Handle& tx) { return softDeleteRow(tx, *this, kWhat); }

base::Error DeleteDatastoresByClusterID(Handle& tx, uint32_t clusterID) {
  return softDeleteWhere<Datastore>(tx, kWhat, "`cluster_id` = ?", {clusterID});
}
base::Result<Datastore> GetDatastoreByID(Handle& tx, uint32_t id) {
  // Needs no cluster, because `id` is the table's primary key.
  return getOne<Datastore>(tx, kWhat, "`id` = ?", {id});
}
base::Result<Datastore> GetDatastoreByClusterIDAndID(Handle& tx, uint32_t clusterID, uint32_t id) {
  // The cluster acts as a filter: if row 7 belongs to cluster 2, asking for cluster 1 and ID 7
  // does not find it.
  return getOne<Datastore>(tx, kWhat, "`cluster_id` = ? AND `id` = ?", {clusterID, id});
}
base::Result<Datastore> GetDatastoreByClusterIDAndQuenlorID(Handle& tx, uint32_t clusterID,
                                                                       const std::string& quenlorID) {
  return FindByClusterAndControllerID<Datastore>(tx, clusterID, quenlorID, kWhat);
}
base::Result<std::vector<Datastore>> GetDatastoresByClusterID(Handle& tx, uint32_t clusterID) {
  return FindByCluster<Datastore>(tx, clusterID, kWhat);
}

}  // namespace db
