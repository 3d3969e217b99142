// The processor cores of the nodes and their resource-group assignment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace db {

// A core belongs to a cluster and, where known, to a node; its ResourceGroupID decides whether it
// is free.
struct Core : sql::Model {
  static constexpr const char* kTable = "cores";

  // Not unique by itself: two clusters may each have a "c-0", so it is looked up together with
  // ClusterID.
  std::string QuenlorID;
  uint32_t ClusterID = 0;
  int64_t Number = 0;
  std::string NumaID;
  std::optional<uint32_t> NodeID;
  std::string ZkGroupID;
  // 0 is a value like any other and marks the core as held, so freeing one means clearing the
  // optional, not setting 0.
  std::optional<uint32_t> ResourceGroupID;  // absent for a free core

  // Names here map to the snake-case columns in the queries, as ResourceGroupID does to
  // `resource_group_id`; renaming one means changing those conditions too.
  template <class V>
  void Fields(V& v) {
    v("QuenlorID", QuenlorID, {.index = true});
    v("ClusterID", ClusterID, {.index = true});
    v("Number", Number);
    v("NumaID", NumaID);
    v("NodeID", NodeID);
    v("ZkGroupID", ZkGroupID);
    v("ResourceGroupID", ResourceGroupID);
  }

  base::Error Create(Handle& tx);
  // Full save; returns the saved record too.
  base::Result<Core> Update(Handle& tx);
  base::Error Delete(Handle& tx);
};

// Affects this cluster's cores only, whatever node or group they are in.
base::Error DeleteCoresByCluster(Handle& tx, uint32_t clusterID);
base::Result<Core> GetCore(Handle& tx, uint32_t id);
base::Result<std::vector<Core>> GetCoresByClusterID(Handle& tx, uint32_t clusterID);
base::Result<std::vector<Core>> GetCoresByResourceGroupID(Handle& tx, uint32_t resourceGroupID);
base::Result<Core> GetCoreByIDAndResourceGroupID(Handle& tx, uint32_t id, uint32_t resourceGroupID);
base::Result<Core> GetCoreByClusterIDAndQuenlorID(Handle& tx, uint32_t clusterID,
                                                             const std::string& quenlorID);
base::Result<std::vector<Core>> GetCoresByClusterIDAndNodeID(Handle& tx, uint32_t clusterID,
                                                                       uint32_t nodeID);
// The node's cores that no resource group holds.
base::Result<std::vector<Core>> GetAvailableCoresByClusterIDAndNode(Handle& tx, uint32_t clusterID,
                                                                              uint32_t nodeID);

}  // namespace db
