/*
 * Stores each health document through the shared row helpers and finds or removes it by its
 * cluster's ID rather than by the row's own.
 */
#include "db/clusters/cluster_health_status.hpp"

namespace db {

namespace {
constexpr const char* kWhat = "cluster health status";
}

base::Error ClusterHealthStatus::Create(Handle& tx) { return createRow(tx, *this, kWhat); }
base::Error ClusterHealthStatus::Update(Handle& tx) { return saveRow(tx, *this, kWhat); }
base::Error ClusterHealthStatus::Delete(Handle& tx) { return softDeleteRow(tx, *this, kWhat); }

// Removes by condition, without loading the record first; afterwards the lookup below reports
// "record not found" for this cluster.
base::Error DeleteClusterHealthStatusByCluster(Handle& tx, uint32_t clusterID) {
  return softDeleteWhere<ClusterHealthStatus>(tx, kWhat, "`cluster_id` = ?", {clusterID});
}
base::Result<ClusterHealthStatus> GetClusterHealthStatusByClusterID(Handle& tx, uint32_t clusterID) {
  return getOne<ClusterHealthStatus>(tx, kWhat, "`cluster_id` = ?", {clusterID});
}
base::Result<std::vector<ClusterHealthStatus>> GetAllClusterHealthStatus(Handle& tx) {
  return getList<ClusterHealthStatus>(tx, kWhat, "");
}

}  // namespace db
