// The platform devices of the nodes of every cluster.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace db {

// Describes one platform device row and its mapping to plt_devs; the functions below fetch or
// delete such rows. A device always names a cluster, while its group and instance may be absent.
// The row helpers reach the members through Fields, so a new member needs an entry there to become
// a column.
struct PltDev : sql::Model {
  static constexpr const char* kTable = "plt_devs";

  // Absent when no resource group holds the device; the lookups by group then pass it over.
  std::optional<uint32_t> ResourceGroupID;
  uint32_t ClusterID = 0;
  uint32_t QuenlorID = 0;
  std::string ModelName;
  std::string PLTAddr;
  std::string Compatible;
  std::string State;
  uint32_t Node = 0;  // the node's row ID, 0 when the node has no row
  // Absent while no instance uses the device.
  std::optional<uint32_t> VM;

  // Column names follow the member names, as ModelName becomes model_name. The conditions in the
  // .cpp spell them out, so renaming a member means changing those too.
  template <class V>
  void Fields(V& v) {
    v("ResourceGroupID", ResourceGroupID, {.index = true});
    v("ClusterID", ClusterID, {.index = true});
    v("QuenlorID", QuenlorID, {.index = true});
    v("ModelName", ModelName);
    v("PLTAddr", PLTAddr);
    v("Compatible", Compatible);
    v("State", State);
    v("Node", Node);
    v("VM", VM);
  }

  base::Error Create(Handle& tx);  // CreatedAt set to now first
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);
};

base::Error DeletePLTDevsByCluster(Handle& tx, uint32_t clusterID);
base::Result<PltDev> GetPLTDev(Handle& tx, uint32_t id);
base::Result<std::vector<PltDev>> GetPLTDevsByInstance(Handle& tx, uint32_t instanceID);
base::Result<std::vector<PltDev>> GetPLTDevsByClusterID(Handle& tx, uint32_t clusterID);
base::Result<PltDev> GetPLTDevByClusterIDAndID(Handle& tx, uint32_t clusterID, uint32_t id);
base::Result<PltDev> GetPLTDevByClusterIDAndQuenlorID(Handle& tx, uint32_t clusterID,
                                                                 uint32_t quenlorID);
// Over all clusters.
base::Result<PltDev> GetPLTDevByModelName(Handle& tx, const std::string& modelName);
// An unknown model gives an empty list, not an error.
base::Result<std::vector<PltDev>> GetPLTDevsByModelName(Handle& tx, const std::string& modelName);
base::Result<PltDev> GetPLTDevByRGAndQuenlorID(Handle& tx, uint32_t rgID, uint32_t quenlorID);
base::Result<std::vector<PltDev>> GetPLTDevsByRGID(Handle& tx, uint32_t rgID);
base::Result<PltDev> GetPLTDevByIDAndRGID(Handle& tx, uint32_t id, uint32_t rgID);

}  // namespace db
