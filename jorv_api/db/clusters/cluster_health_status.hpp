// The last health document of each cluster.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace db {

// One row ties a health document to a cluster through ClusterID; nothing declared here makes that
// ID unique.
struct ClusterHealthStatus : sql::Model {
  static constexpr const char* kTable = "cluster_health_statuses";

  uint32_t ClusterID = 0;
  // Kept as text and not parsed here; the tests expect the same characters back.
  std::string ClusterHealth;  // raw JSON text

  // Queries name these columns in snake case: ClusterID is `cluster_id`.
  template <class V>
  void Fields(V& v) {
    v("ClusterID", ClusterID);
    v("ClusterHealth", ClusterHealth, {.type = "json"});
  }

  base::Error Create(Handle& tx);
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);
};

base::Error DeleteClusterHealthStatusByCluster(Handle& tx, uint32_t clusterID);
base::Result<ClusterHealthStatus> GetClusterHealthStatusByClusterID(Handle& tx, uint32_t clusterID);
base::Result<std::vector<ClusterHealthStatus>> GetAllClusterHealthStatus(Handle& tx);

}  // namespace db
