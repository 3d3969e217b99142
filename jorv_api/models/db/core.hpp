// The processor cores of the nodes and their resource-group assignment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/db/db.hpp"

namespace db {

struct Core : sql::Model {
  static constexpr const char* kTable = "cores";

  std::string QuenlorID;
  uint32_t ClusterID = 0;
  int64_t Number = 0;
  std::string NumaID;
  // Optional, so a core with no node is distinct from one that holds the number 0; check it before
  // reading the value.
  std::optional<uint32_t> NodeID;
  std::string ZkGroupID;
  std::optional<uint32_t> ResourceGroupID;  // absent for a free core

  // The visitor sees only what is listed here, so a new member needs its own line or code that
  // walks the record will pass over it.
  template <class V>
  void Fields(V& v) {
    // Indexed but not marked unique here, so this ID alone should not be relied on to name one
    // core.
    v("QuenlorID", QuenlorID, {.index = true});
    v("ClusterID", ClusterID, {.index = true});
    v("Number", Number);
    v("NumaID", NumaID);
    v("NodeID", NodeID);
    v("ZkGroupID", ZkGroupID);
    v("ResourceGroupID", ResourceGroupID);
  }

  utils::Error Create(Handle& tx);
  // Full save; returns the saved record too.
  std::pair<Core, utils::Error> Update(Handle& tx);
  utils::Error Delete(Handle& tx);
};

utils::Error DeleteCoresByCluster(Handle& tx, uint32_t clusterID);
std::pair<Core, utils::Error> GetCore(Handle& tx, uint32_t id);
std::pair<std::vector<Core>, utils::Error> GetCoresByClusterID(Handle& tx, uint32_t clusterID);
std::pair<std::vector<Core>, utils::Error> GetCoresByResourceGroupID(Handle& tx, uint32_t resourceGroupID);
std::pair<Core, utils::Error> GetCoreByIDAndResourceGroupID(Handle& tx, uint32_t id, uint32_t resourceGroupID);
// Takes the cluster along with the controller's ID, which is text, unlike the numeric row ID that
// GetCore takes.
std::pair<Core, utils::Error> GetCoreByClusterIDAndQuenlorID(Handle& tx, uint32_t clusterID,
                                                             const std::string& quenlorID);
// Here nodeID is the numeric ID held in NodeID, not the text in ZkGroupID.
std::pair<std::vector<Core>, utils::Error> GetCoresByClusterIDAndNodeID(Handle& tx, uint32_t clusterID,
                                                                       uint32_t nodeID);
// The node's cores that no resource group holds.
std::pair<std::vector<Core>, utils::Error> GetAvailableCoresByClusterIDAndNode(Handle& tx, uint32_t clusterID,
                                                                              uint32_t nodeID);

}  // namespace db
