/*
 * Keeps the health record of a cluster, written through the record's own methods and found or
 * removed by the cluster's ID.
 */
#include "models/db/cluster_health_status.hpp"

namespace db {

namespace {
constexpr const char* kWhat = "cluster health status";
}

utils::Error ClusterHealthStatus::Create(Handle& tx) { return createRow(tx, *this, kWhat); }
utils::Error ClusterHealthStatus::Update(Handle& tx) { return saveRow(tx, *this, kWhat); }
utils::Error ClusterHealthStatus::Delete(Handle& tx) { return softDeleteRow(tx, *this, kWhat); }

// Works from the cluster ID alone, so the caller need not load the record first; the rows are
// soft-deleted.
utils::Error DeleteClusterHealthStatusByCluster(Handle& tx, uint32_t clusterID) {
  return softDeleteWhere<ClusterHealthStatus>(tx, kWhat, "`cluster_id` = ?", {clusterID});
}
// Hands back a single record, so callers treat a cluster as having one health row.
std::pair<ClusterHealthStatus, utils::Error> GetClusterHealthStatusByClusterID(Handle& tx, uint32_t clusterID) {
  return getOne<ClusterHealthStatus>(tx, kWhat, "`cluster_id` = ?", {clusterID});
}
std::pair<std::vector<ClusterHealthStatus>, utils::Error> GetAllClusterHealthStatus(Handle& tx) {
  return getList<ClusterHealthStatus>(tx, kWhat, "");
}

}  // namespace db
