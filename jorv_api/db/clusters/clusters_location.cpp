/*
 * Stores where a cluster stands and finds or removes that record by the cluster's ID, through the
 * shared row helpers.
 */
#include "db/clusters/clusters_location.hpp"

namespace db {

namespace {
constexpr const char* kWhat = "clusters_location";
}

// Replaces any CreatedAt the caller set.
base::Error ClustersLocation::Create(Handle& tx) {
  CreatedAt = sql::Now();
  return createRow(tx, *this, kWhat);
}
base::Error ClustersLocation::Update(Handle& tx) { return saveRow(tx, *this, kWhat); }
base::Error ClustersLocation::Delete(Handle& tx) { return softDeleteRow(tx, *this, kWhat); }

base::Result<ClustersLocation> GetClusterLocationByClusterID(Handle& tx, uint32_t clusterID) {
  return getOne<ClustersLocation>(tx, kWhat, "`cluster_id` = ?", {clusterID});
}
// Afterwards the lookup above gives "record not found" for this cluster.
base::Error DeleteLocationByCluster(Handle& tx, uint32_t clusterID) {
  return softDeleteWhere<ClustersLocation>(tx, kWhat, "`cluster_id` = ?", {clusterID});
}

}  // namespace db
