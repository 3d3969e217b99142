// The mirror of every cluster's nodes with their storages, its served node record, the pull
// the asset sync runs, the storing of the nodes the cluster probe reads (which completes a
// single-node cluster's join), and the node operations an administrator sends to the
// controller: an action, the removal check, the removal and the isolation.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/context.hpp"
#include "base/error.hpp"
#include "db/clusters/cluster.hpp"
#include "db/instances/instance.hpp"
#include "db/clusters/node.hpp"
#include "db/clusters/storage.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "models/clusters/controller_network.hpp"

namespace models {

// A storage of a node, as the controller reports it and as the served node carries it.
struct Storage {
  std::string ID;
  uint32_t TotalMB = 0;
  uint32_t UsedMB = 0;
  std::string State;

  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("TotalMB", TotalMB, {.json = "total_mb"});
    v("UsedMB", UsedMB, {.json = "used_mb"});
    v("State", State, {.json = "state"});
  }
};

// One entry of the controller's GET "api/nodes".
struct QuenlorNode {
  std::string ID;
  uint32_t BladeID = 0;
  std::string ChassisID;
  uint32_t TotalCores = 0;
  uint32_t ClusterID = 0;
  uint32_t UsedCores = 0;
  uint64_t TotalMemory = 0;
  uint64_t AvailableMemory = 0;
  std::string DKGroupID;
  std::vector<Storage> Storages;
  bool IsReserved = false;
  uint32_t VMs = 0;
  std::string Type;
  std::string State;
  int64_t VirtualMemory = 0;
  int64_t CommittedMemory = 0;
  int64_t CommittedVCPUs = 0;
  int64_t VirtualCores = 0;
  int64_t ReservedCores = 0;
  std::string DravikVersion;
  std::string MacAddress;
  std::string QuenlorIP;
  bool ContainsController = false;

  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("BladeID", BladeID, {.json = "blade_id"});
    v("ChassisID", ChassisID, {.json = "chassis_id"});
    v("TotalCores", TotalCores, {.json = "total_cores"});
    v("ClusterID", ClusterID, {.json = "cluster_id"});
    v("UsedCores", UsedCores, {.json = "used_cores"});
    v("TotalMemory", TotalMemory, {.json = "total_memory"});
    v("AvailableMemory", AvailableMemory, {.json = "avail_memory"});
    v("DKGroupID", DKGroupID, {.json = "zkgroup_id"});
    v("Storages", Storages, {.json = "Storages"});
    v("IsReserved", IsReserved, {.json = "IsReserved"});
    v("VMs", VMs, {.json = "vms"});
    v("Type", Type, {.json = "type"});
    v("State", State, {.json = "state"});
    v("VirtualMemory", VirtualMemory, {.json = "virtual_memory"});
    v("CommittedMemory", CommittedMemory, {.json = "committed_memory"});
    v("CommittedVCPUs", CommittedVCPUs, {.json = "committed_vcpus"});
    v("VirtualCores", VirtualCores, {.json = "virtual_cores"});
    v("ReservedCores", ReservedCores, {.json = "reserved_cores"});
    v("DravikVersion", DravikVersion, {.json = "zelkova_version"});
    v("MacAddress", MacAddress, {.json = "mac_address"});
    v("QuenlorIP", QuenlorIP, {.json = "quenlor_ip"});
    v("ContainsController", ContainsController, {.json = "contains_controller"});
  }
};

// The served node.
struct Node {
  uint32_t ID = 0;
  uint32_t BladeID = 0;
  std::string ChassisID;
  uint32_t TotalCores = 0;
  uint32_t ClusterID = 0;
  uint32_t UsedCores = 0;
  uint64_t TotalMemory = 0;
  uint64_t AvailableMemory = 0;
  uint64_t CommittedMemory = 0;
  std::string DKGroupID;
  std::optional<std::vector<Storage>> Storages;  // null when the node has none
  bool IsReserved = false;
  uint32_t VMs = 0;
  std::string Type;
  std::string State;
  int64_t VirtualMemory = 0;
  int64_t CommittedVCPUs = 0;
  int64_t VirtualCores = 0;
  int64_t ReservedCores = 0;
  std::string DravikVersion;
  bool ContainsController = false;
  std::string QuenlorID;  // never served

  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("BladeID", BladeID, {.json = "blade_id"});
    v("ChassisID", ChassisID, {.json = "chassis_id"});
    v("TotalCores", TotalCores, {.json = "total_cores"});
    v("ClusterID", ClusterID, {.json = "cluster_id"});
    v("UsedCores", UsedCores, {.json = "used_cores"});
    v("TotalMemory", TotalMemory, {.json = "total_memory"});
    v("AvailableMemory", AvailableMemory, {.json = "avail_memory"});
    v("CommittedMemory", CommittedMemory, {.json = "committed_memory"});
    v("DKGroupID", DKGroupID, {.json = "zkgroup_id"});
    v("Storages", Storages, {.json = "storages"});
    v("IsReserved", IsReserved, {.json = "IsReserved"});
    v("VMs", VMs, {.json = "vms"});
    v("Type", Type, {.json = "type"});
    v("State", State, {.json = "state"});
    v("VirtualMemory", VirtualMemory, {.json = "virtual_memory"});
    v("CommittedVCPUs", CommittedVCPUs, {.json = "committed_vcpus"});
    v("VirtualCores", VirtualCores, {.json = "virtual_cores"});
    v("ReservedCores", ReservedCores, {.json = "reserved_cores"});
    v("DravikVersion", DravikVersion, {.json = "zelkova_version"});
    v("ContainsController", ContainsController, {.json = "contains_controller"});
    v("QuenlorID", QuenlorID, {.json = "-"});
  }
};

// Body of the node action route and of the controller call alike; any text is passed on.
struct NodeActionOpts {
  std::string Action;

  template <class V>
  void Fields(V& v) {
    v("Action", Action, {.json = "action"});
  }
};

// The body of an isolation: the controller network record re-encoded, so only its own keys
// reach the controller, "ip" left out when empty.
std::string EncodeIsolation(const ControllerNetConf& conf);

// A node's available memory: its total minus the virtual memory it reports, never below zero
// (a node that reports more virtual than total memory has none available; negative virtual
// memory counts as none used).
uint64_t AvailableMemoryOf(uint64_t total, int64_t virtualMemory);

// The storage entries of one node group from GET "api/zkgroups/" + group + "/disks". A
// transport failure or an answer outside 200-299 fails (the callers then keep the storages
// the node list carried, so a controller hiccup does not wipe the stored rows); a 2xx body
// that is not a list gives no entries.
base::Result<std::vector<Storage>> getStoragesFromDK(app::Context& ctx, const std::string& groupID, uint32_t port);

// Makes the stored storage rows of one saved node equal to `storages` (matched by storage
// ID; duplicates beyond the first soft-deleted; rows no entry names soft-deleted). Nothing
// happens for an absent node or one with ID 0.
void initializeDBNodeStorages(app::Context& ctx, const db::Node* node, const std::vector<Storage>& storages);

class NodeCtrl {
 public:
  explicit NodeCtrl(app::Context& ctx) : ctx_(ctx) {}

  Node serializeNode(const db::Node& row);
  std::vector<Node> serializeNodes(const std::vector<db::Node>& rows);
  // The served nodes of a cluster; a failed read gives an empty list.
  base::Result<std::vector<Node>> GetClusterNodes(uint32_t clusterID);
  // 404 10119119 "Node not found." for a node that is not the cluster's.
  base::Result<Node> GetClusterNode(uint32_t clusterID, uint32_t nodeID);
  std::vector<Node> GetNodesFromCluster(const db::Cluster& cluster);

  // The pull: under the cluster's lock, the controller's list with each node's storages is
  // stored and the cluster's nodes it lacks are soft-deleted. A failed fetch, or a 2xx body
  // that is not a node list, changes no row.
  void UpdateNodesForCluster(const db::Cluster& cluster);
  base::Result<std::vector<QuenlorNode>> GetNodesFromAPI(const db::Cluster& cluster);
  void UpdateNodeToDB(db::Node& row, uint32_t clusterID, const QuenlorNode& node);

  // Stores the nodes the probe read (each with ClusterID and Storages already set) and
  // completes a join: a node new to this cluster whose stored row is the only node of a
  // "Migrating" cluster, on the same chassis, marks that cluster as the joined one; it is
  // deleted and the node's initialisation is started on this cluster. An equal controller ID
  // alone is not enough, since node IDs are per controller. Missing nodes are not removed here.
  void initializeDBNodesAndStorages(std::vector<QuenlorNode>& nodes, uint32_t clusterID);
  // POST "api/nodes/" + node + "/initialise" on the cluster's port; failures are only logged.
  void initializeMigratedNode(uint32_t clusterID, const std::string& quenlorNodeID);

  // The node operations relayed to the controller; none takes the cluster's lock.
  base::Result<base::Empty> DoNodeAction(uint32_t clusterID, uint32_t nodeID, const NodeActionOpts& opts);
  base::Result<base::Empty> GetRemovalValidation(uint32_t clusterID, uint32_t nodeID);
  base::Result<base::Empty> DeletePhysicalNode(uint32_t clusterID, uint32_t nodeID, bool force);
  base::Result<base::Empty> IsolateNode(uint32_t clusterID, uint32_t nodeID, const ControllerNetConf& conf);

  // The resource groups of a node's cores (each once, in the order the cores first name it)
  // and the node's instances, in their served form.
  base::Result<std::vector<nlohmann::ordered_json>> GetClusterResourceGroupsOfNode(uint32_t clusterID,
                                                                                  uint32_t nodeID);
  base::Result<std::vector<nlohmann::ordered_json>> GetClusterInstancesOfNode(uint32_t clusterID, uint32_t nodeID);

 private:
  app::Context& ctx_;
};

inline NodeCtrl NewNodeCtrl(app::Context& ctx) { return NodeCtrl(ctx); }

// How the served form of an instance is built. The instance subsystem installs its builder at
// start; until then an instance of a node is served as {"id", "name"} of its row.
using ServeInstanceFunc = std::function<nlohmann::ordered_json(app::Context&, const db::Instance&)>;
void SetInstanceServer(ServeInstanceFunc f);

// How the served form of a node's resource groups is built. The resource group subsystem
// installs its maker at start: for one answer it gives the function that serves each group's
// row, so that one resource group controller serves them all (a controller found down is not
// asked again for the next group). Until then a resource group of a node is served as
// {"id", "name"} of its row.
using ServeResourceGroupFunc = std::function<nlohmann::ordered_json(const db::ResourceGroup&)>;
using ResourceGroupServerMaker = std::function<ServeResourceGroupFunc(app::Context&)>;
void SetResourceGroupServer(ResourceGroupServerMaker f);

// The registered pull "UpdateNodesForCluster".
void UpdateNodesForCluster(app::Context& ctx, const db::Cluster& cluster);

}  // namespace models
