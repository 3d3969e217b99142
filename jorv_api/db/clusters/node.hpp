// The nodes of every cluster; the controller's ID is text.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace db {

struct Node : sql::Model {
  static constexpr const char* kTable = "nodes";

  uint32_t BladeID = 0;
  std::string ChassisID;
  uint32_t TotalCores = 0;
  std::string QuenlorID;
  uint32_t ClusterID = 0;
  uint32_t UsedCores = 0;
  // Memory amounts are 64-bit: a node's memory in bytes passes 4 GiB.
  uint64_t TotalMemory = 0;
  uint64_t AvailableMemory = 0;
  uint64_t CommittedMemory = 0;
  bool IsReserved = false;
  std::string DKGroupID;
  uint32_t VMs = 0;
  std::string Type;   // "primary" for the node with the controller address
  std::string State;  // "ACTIVE" for a working node
  int64_t VirtualMemory = 0;
  int64_t CommittedVCPUs = 0;
  int64_t VirtualCores = 0;
  int64_t ReservedCores = 0;
  std::string DravikVersion;
  bool ContainsController = false;

  template <class V>
  void Fields(V& v) {
    v("BladeID", BladeID);
    v("ChassisID", ChassisID);
    v("TotalCores", TotalCores);
    v("QuenlorID", QuenlorID, {.index = true});
    v("ClusterID", ClusterID, {.index = true});
    v("UsedCores", UsedCores);
    v("TotalMemory", TotalMemory);
    v("AvailableMemory", AvailableMemory);
    v("CommittedMemory", CommittedMemory);
    v("IsReserved", IsReserved);
    v("DKGroupID", DKGroupID);
    v("VMs", VMs);
    v("Type", Type);
    v("State", State);
    v("VirtualMemory", VirtualMemory, {.type = "bigint"});
    v("CommittedVCPUs", CommittedVCPUs);
    v("VirtualCores", VirtualCores);
    v("ReservedCores", ReservedCores);
    v("DravikVersion", DravikVersion);
    v("ContainsController", ContainsController);
  }

  base::Error Create(Handle& tx);  // CreatedAt set to now first
  // Full save; returns the saved record too.
  base::Result<Node> Update(Handle& tx);
  base::Error Delete(Handle& tx);
};

base::Error DeleteNodesByCluster(Handle& tx, uint32_t clusterID);
base::Result<std::vector<Node>> GetNodesByCluster(Handle& tx, uint32_t clusterID);
base::Result<Node> GetNodeByID(Handle& tx, uint32_t id);
base::Result<Node> GetNodeByClusterIDAndID(Handle& tx, uint32_t clusterID, uint32_t id);
base::Result<Node> GetNodeByClusterIDAndZKGroupID(Handle& tx, uint32_t clusterID,
                                                             const std::string& groupID);
base::Result<Node> GetNodeByQuenlorIDAndClusterID(Handle& tx, const std::string& quenlorID,
                                                             uint32_t clusterID);
// In any cluster.
base::Result<Node> GetNodeByQuenlorID(Handle& tx, const std::string& quenlorID);
// Every live row with this controller ID, in any cluster (node IDs are per controller, so
// unrelated clusters may share one).
base::Result<std::vector<Node>> GetNodesByQuenlorID(Handle& tx, const std::string& quenlorID);
base::Result<Node> GetNodeByClusterIDAndBladeID(Handle& tx, uint32_t clusterID, uint32_t bladeID);

}  // namespace db
