// The processor cores of every cluster's nodes: the mirror of the controller's report, the
// served records, and the two questions other subsystems ask of the controller (a resource
// group's cores per node group, a node's free cores).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "base/error.hpp"
#include "db/clusters/cluster.hpp"
#include "db/clusters/core.hpp"

namespace models {

// A core as the controller reports it.
struct QuenlorCore {
  std::string ID;  // "<group>_<node>_<number>[_...]"
  int64_t Number = 0;
  std::string NumaID;
  std::string NodeID;
  std::string ZkGroupID;
  uint32_t ResourceGroupID = 0;  // 0: free

  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("Number", Number, {.json = "number"});
    v("NumaID", NumaID, {.json = "socket_id"});
    v("NodeID", NodeID, {.json = "node_id"});
    v("ZkGroupID", ZkGroupID, {.json = "zkgroup_id"});
    v("ResourceGroupID", ResourceGroupID, {.json = "resource_group_id"});
  }
};

// A served core; the controller's ID is carried but never written to JSON.
struct Core {
  uint32_t ID = 0;
  std::string QuenlorID;
  int64_t Number = 0;
  std::string NumaID;
  std::optional<uint32_t> NodeID;
  std::string ZkGroupID;
  std::optional<uint32_t> ResourceGroupID;

  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("QuenlorID", QuenlorID, {.json = "-"});
    v("Number", Number, {.json = "number"});
    v("NumaID", NumaID, {.json = "socket_id"});
    v("NodeID", NodeID, {.json = "node_id"});
    v("ZkGroupID", ZkGroupID, {.json = "zkgroup_id"});
    v("ResourceGroupID", ResourceGroupID, {.json = "resource_group_id"});
  }
};

// Mirrors the cluster's cores (a pull of the asset sync; registered as "UpdateCoresForCluster").
void UpdateCoresForCluster(app::Context& ctx, const db::Cluster& cluster);
// The cluster's stored cores, served; a failed read gives an empty list.
base::Result<std::vector<Core>> GetClusterCores(app::Context& ctx, uint32_t clusterID);
std::vector<Core> SerializeCores(const std::vector<db::Core>& rows);
// The number of the controller resource group's cores on each node group.
base::Result<std::map<std::string, int64_t>> GetCoresPerNodeFromRG(app::Context& ctx, uint64_t port,
                                                                   uint32_t quenlorRGID);
// The controller IDs of the node's free cores whose number is none of `excluded`. A core ID
// whose number cannot be read (fewer than three "_" parts, or no number there) is never
// offered.
base::Result<std::vector<std::string>> GetAvailableCores(app::Context& ctx, uint64_t port,
                                                         const std::string& quenlorNodeID,
                                                         const std::vector<int64_t>& excluded);
// The number a core ID carries in its third "_" part.
std::optional<int64_t> CoreNumberOf(const std::string& quenlorCoreID);

}  // namespace models
