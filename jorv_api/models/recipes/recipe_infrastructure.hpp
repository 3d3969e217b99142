// The infrastructure side of a recipe run: the template's resources file as typed records; the
// tests of a template's networks and devices against a cluster's; the compatibility answer of a
// template with the clusters and resource groups a role can use; the creation of a template's
// resource group (with the datastores and networks it lacks) on a cluster; the placement of a
// template's VMs in a resource group; the creation of the flavors, images and VMs of a run; and
// the SSH connections from a run's VMs back to this server.
//
// Everything takes the request's (or the run's) context: its log, database and connector.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/context.hpp"
#include "base/error.hpp"
#include "db/recipes/recipe.hpp"
#include "db/clusters/cluster.hpp"
#include "db/clusters/node.hpp"
#include "models/clusters/clusters.hpp"
#include "models/instances/recipe_ssh.hpp"
#include "models/recipes/run_target.hpp"
#include "models/resource_groups/group_record.hpp"
#include "models/resource_groups/pci_devs.hpp"
#include "models/resource_groups/plt_devs.hpp"
#include "models/storage/datastores.hpp"

namespace models {

// ---- the template's resources file ----

struct TemplatePCIDev {
  std::string Vendor, PCIModel, Type, Node;
  template <class V>
  void Fields(V& v) {
    v("Vendor", Vendor, {.json = "vendor"});
    v("PCIModel", PCIModel, {.json = "pcimodel"});
    v("Type", Type, {.json = "type"});
    v("Node", Node, {.json = "node"});
  }
};

struct TemplatePLTDev {
  std::string ModelName, Node;  // Node: the node's controller ID
  template <class V>
  void Fields(V& v) {
    v("ModelName", ModelName, {.json = "model_name"});
    v("Node", Node, {.json = "node"});
  }
};

struct TemplateNode {
  uint64_t MinCores = 0;
  uint64_t MinMemory = 0;  // in the unit of a node's "total_memory"
  template <class V>
  void Fields(V& v) {
    v("MinCores", MinCores, {.json = "min_cores"});
    v("MinMemory", MinMemory, {.json = "min_memory"});
  }
};

struct TemplateNetwork {
  std::string Name, StartIP, EndIP;
  bool NATForwarding = false;
  std::string Gateway, CIDR;
  bool HasDHCPServer = false;
  std::string DHCPServerIP, RoutableIP;
  bool IsPhysical = false;
  bool found = false;  // in memory only: some cluster network suits it
  template <class V>
  void Fields(V& v) {
    v("Name", Name, {.json = "name"});
    v("StartIP", StartIP, {.json = "start_ip"});
    v("EndIP", EndIP, {.json = "end_ip"});
    v("NATForwarding", NATForwarding, {.json = "nat_forwarding"});
    v("Gateway", Gateway, {.json = "gateway"});
    v("CIDR", CIDR, {.json = "cidr"});
    v("HasDHCPServer", HasDHCPServer, {.json = "has_dhcp_server"});
    v("DHCPServerIP", DHCPServerIP, {.json = "dhcp_server_ip"});
    v("RoutableIP", RoutableIP, {.json = "routable_ip"});
    v("IsPhysical", IsPhysical, {.json = "is_physical"});
  }
};

struct TemplateDatastore {
  std::string Name;
  bool UseRealName = false;
  std::vector<int64_t> NumberDisksPerNode;
  int64_t NumberReplicas = 0;
  bool Reserved = false;  // from the file; also set in memory when matched to an existing one
  bool DBMetadata = false;
  template <class V>
  void Fields(V& v) {
    v("Name", Name, {.json = "name"});
    v("UseRealName", UseRealName, {.json = "use_real_name"});
    v("NumberDisksPerNode", NumberDisksPerNode, {.json = "number_disks_per_node"});
    v("NumberReplicas", NumberReplicas, {.json = "number_replicas"});
    v("Reserved", Reserved, {.json = "reserved"});
    v("DBMetadata", DBMetadata, {.json = "db_metadata"});
  }
};

struct TemplateFaultTolerance {
  bool IsEnabled = false;
  std::optional<bool> AutomatedFailover;
  template <class V>
  void Fields(V& v) {
    v("IsEnabled", IsEnabled, {.json = "is_enabled"});
    v("AutomatedFailover", AutomatedFailover, {.json = "automated_failover"});
  }
};

struct TemplateResourceGroup {
  std::string Name;
  std::vector<int64_t> NumberCoresPerNode;
  std::vector<int64_t> ExcludeCoresPerNode;  // core row IDs
  bool CPUPinning = false;
  bool CPUOvercommit = false;
  std::optional<int64_t> CPUOvercommitCores;
  TemplateFaultTolerance FaultTolerance;
  template <class V>
  void Fields(V& v) {
    v("Name", Name, {.json = "name"});
    v("NumberCoresPerNode", NumberCoresPerNode, {.json = "number_cores_per_node"});
    v("ExcludeCoresPerNode", ExcludeCoresPerNode, {.json = "exclude_cores_per_node"});
    v("CPUPinning", CPUPinning, {.json = "cpu_pinning"});
    v("CPUOvercommit", CPUOvercommit, {.json = "cpu_overcommit"});
    v("CPUOvercommitCores", CPUOvercommitCores, {.json = "cpu_overcommit_cores"});
    v("FaultTolerance", FaultTolerance, {.json = "fault_tolerance"});
  }
};

struct RecipeInfrastructure {
  std::string ClusterType;
  uint32_t ExecutionProviderID = 0;
  std::vector<TemplateNode> Nodes;
  std::vector<TemplateNetwork> Networks;
  std::vector<TemplateDatastore> Datastores;
  TemplateResourceGroup ResourceGroup;
  std::vector<TemplatePCIDev> PCIDevs;
  std::vector<TemplatePLTDev> PLTDevs;
  template <class V>
  void Fields(V& v) {
    v("ClusterType", ClusterType, {.json = "cluster_type"});
    v("ExecutionProviderID", ExecutionProviderID, {.json = "execution_provider_id"});
    v("Nodes", Nodes, {.json = "nodes"});
    v("Networks", Networks, {.json = "networks"});
    v("Datastores", Datastores, {.json = "datastores"});
    v("ResourceGroup", ResourceGroup, {.json = "resource_group"});
    v("PCIDevs", PCIDevs, {.json = "pcidevs"});
    v("PLTDevs", PLTDevs, {.json = "pltdevs"});
  }
};

// One VM of a template. Disk sizes in GB, memory in MB.
struct RecipeInstances {
  std::string InstanceName;
  std::vector<std::string> Networks;
  std::vector<TemplatePCIDev> PCIDevs;
  std::vector<TemplatePLTDev> PLTDevs;
  int64_t RootDiskSize = 0;
  std::string RootDiskDatastore;
  int64_t ExtraDisk1Size = 0;
  std::string ExtraDisk1Datastore;
  int64_t ExtraDisk2Size = 0;
  std::string ExtraDisk2Datastore;  // the file's key is "extra_disk_2_datastrore"
  int64_t Cores = 0;
  int64_t Memory = 0;
  std::string Name;  // the image's name
  std::string Distro, Version, VMType;
  // "ansible_host_vars", a map of texts: read by ParseRecipeResources after the other fields.
  std::map<std::string, std::string> AnsibleHostVars;
  std::vector<std::string> AnsibleInventoryGroups;
  std::string DKNode;
  std::string UserName;
  template <class V>
  void Fields(V& v) {
    v("InstanceName", InstanceName, {.json = "instance_name"});
    v("Networks", Networks, {.json = "networks"});
    v("PCIDevs", PCIDevs, {.json = "pcidevs"});
    v("PLTDevs", PLTDevs, {.json = "pltdevs"});
    v("RootDiskSize", RootDiskSize, {.json = "root_disk_size"});
    v("RootDiskDatastore", RootDiskDatastore, {.json = "root_disk_datastore"});
    v("ExtraDisk1Size", ExtraDisk1Size, {.json = "extra_disk_1_size"});
    v("ExtraDisk1Datastore", ExtraDisk1Datastore, {.json = "extra_disk_1_datastore"});
    v("ExtraDisk2Size", ExtraDisk2Size, {.json = "extra_disk_2_size"});
    v("ExtraDisk2Datastore", ExtraDisk2Datastore, {.json = "extra_disk_2_datastrore"});
    v("Cores", Cores, {.json = "cores"});
    v("Memory", Memory, {.json = "memory"});
    v("Name", Name, {.json = "name"});
    v("Distro", Distro, {.json = "distro"});
    v("Version", Version, {.json = "version"});
    v("VMType", VMType, {.json = "vm_type"});
    v("AnsibleInventoryGroups", AnsibleInventoryGroups, {.json = "ansible_inventory_groups"});
    v("DKNode", DKNode, {.json = "dk_node"});
    v("UserName", UserName, {.json = "user_name"});
  }
};

struct RecipeConfiguration {
  std::string RecipeType;
  std::vector<RecipeInstances> Instances;
  template <class V>
  void Fields(V& v) {
    v("RecipeType", RecipeType, {.json = "recipe_type"});
    v("Instances", Instances, {.json = "instances"});
  }
};

struct RecipeResources {
  RecipeInfrastructure Infrastructure;
  RecipeConfiguration Configuration;
  template <class V>
  void Fields(V& v) {
    v("Infrastructure", Infrastructure, {.json = "infrastructure"});
    v("Configuration", Configuration, {.json = "configuration"});
  }
};

// The resources as GetRecipeResources / getResourcesFromFile give them; fails with the decoding
// error when a value has the wrong type.
base::Result<RecipeResources> ParseRecipeResources(const nlohmann::ordered_json& j);

// ---- network and device tests ----

// One cluster network (served record: "name", "nat_forwarding", "subnet" with "gateway_ip",
// "dhcp_type", "allocation_pools") against one template network.
bool isCompatibleRecipeNetwork(const std::string& hostKind, const nlohmann::ordered_json& network,
                               const TemplateNetwork& want);

// Whether every template entry finds a free device of its own; the IDs taken, in entry order.
struct DeviceChoice {
  bool ok = false;
  std::vector<uint32_t> ids;
};
DeviceChoice isValidRecipePCIDev(const std::vector<PCIDev>& devs, const std::vector<TemplatePCIDev>& want);
// Platform devices name their node by row ID; the node row is read to compare controller IDs.
DeviceChoice isValidRecipePLTDev(app::Context& ctx, const std::vector<PltDev>& devs,
                                 const std::vector<TemplatePLTDev>& want);

// ---- compatibility ----

// The answer of GET /recipes/templates/{id}/compatible_assets ("clusters", "can_create_cluster").
base::Result<nlohmann::ordered_json> GetCompatibleAssets(app::Context& ctx, uint32_t templateID,
                                                         const std::string& role);
// The node test: can the cluster's nodes (served JSON list) host the template's nodes at all.
bool checkIfClusterCompatible(app::Context& ctx, const nlohmann::ordered_json& nodes, const std::vector<PCIDev>& pcis,
                              const std::vector<PltDev>& plts, const RecipeInfrastructure& infra);
// The new-group test: is there room on the cluster's nodes for a new group.
bool checkIfCanCreateRG(app::Context& ctx, const std::vector<PCIDev>& pcis, const std::vector<PltDev>& plts,
                        const Cluster& cluster, const RecipeInfrastructure& infra);
// The resource-group test: valid, and the reasons (each ending ". ") when not.
std::pair<bool, std::string> isValidRecipeResourceGroup(app::Context& ctx, const nlohmann::ordered_json& rg,
                                                        int64_t totalCores, const std::string& hostKind,
                                                        const RecipeInfrastructure& infra);
bool isCompatibleRecipeNetworks(const nlohmann::ordered_json& networks, const std::vector<TemplateNetwork>& want,
                                const std::string& hostKind);

// ---- the template's resource group ----

// Creates the template's resource group on the cluster (datastores and networks it lacks
// first); the new group's row ID. With a recipe row the created datastores and networks are
// linked to it and the group is named after it. The error carries the status to answer with.
// Creations on one cluster run one at a time, so that two never pick the same disks or cores.
base::Result<uint32_t> CreateResourceGroup(app::Context& ctx, uint32_t clusterID, RecipeResources& res,
                                           db::Recipe* recipe, uint32_t templateID, const std::string& role);

// One node's free disks: the node group ID and (disk row ID, free MB) in order.
struct StorageInfo {
  uint32_t StorageID = 0;
  int64_t FreeSize = 0;  // MB
};
struct Availabledisk {
  std::string Node;
  std::vector<StorageInfo> Storage;
};
// The datastore row IDs for the group, one per template datastore (matched ones first, then
// created ones).
base::Result<std::vector<uint32_t>> createDatastores(app::Context& ctx, const db::Cluster& cluster,
                                                     RecipeResources& res, db::Recipe* recipe);
// The disks of each template datastore not yet matched; needMB: per datastore, the space (MB)
// the VMs' disks on it need, which one node's disks of an entry must hold.
base::Result<std::vector<DatastoreOpts>> FindDisksForDS(std::vector<TemplateDatastore*> datastores,
                                                        std::vector<Availabledisk> disks,
                                                        const std::vector<int64_t>& needMB);
// A candidate's disk table (disks per node, ascending) against a template's
// "number_disks_per_node" (ascending): every wanted entry takes an entry of its own at least as
// large. Works on its own copy of the table.
struct DiskTableEntry {
  int64_t disks = 0;
  bool taken = false;
};
bool isCompatibleDiskTable(const std::vector<int64_t>& want, std::vector<DiskTableEntry> table);
// The stamp of a new flavor's name: local time to the second (24-hour clock) and three digits
// of milliseconds.
std::string FlavorTimeStamp(std::chrono::system_clock::time_point at);

// ---- placement ----

// What placement hands to provisioning: the template's VMs, reordered (PCI VMs, platform VMs,
// the rest) and rewritten to the group's datastores and networks.
struct Configuration {
  std::string RecipeType;
  std::vector<RecipeInstances> Instances;
};

// One node as placement counts it: the node key (its controller ID), the virtual cores still
// free to the group there (may be negative) and the memory left (MB).
struct resourcePerNode {
  std::string Node;
  int64_t CoreNumber = 0;
  int64_t RAMAvailable = 0;
};

// Disk space: the one unit of placement and of the group's datastores (a GB is 1024 MB).
inline constexpr int64_t kMBPerGB = 1024;
int64_t DiskGBFromMB(int64_t mb);
// Whether a node row is the node of a placement key (its controller ID or its node group ID,
// the key the cluster groups cores under).
bool NodeKeyMatches(const db::Node& node, const std::string& key);

base::Result<Configuration> verifyConfiguration(app::Context& ctx, uint32_t rgID, const std::string& role,
                                                uint32_t clusterID, const Cluster& cluster,
                                                const RecipeResources& res);
struct GPUSplit {
  std::vector<RecipeInstances> pci, plt, rest;
};
GPUSplit findGPUInstances(const std::vector<RecipeInstances>& vms);
std::vector<size_t> getIndexOfResourcesPerNode(const std::vector<resourcePerNode>& nodes,
                                               const std::vector<PCIDev>& devs);
std::vector<size_t> getIndexOfResourcesPerNodePLT(app::Context& ctx, const std::vector<resourcePerNode>& nodes,
                                                  const std::vector<PltDev>& devs);

// ---- provisioning ----

// Creates the flavors, images and VMs of `vms` (placement's instances) in the group `rg`; the
// recipe row's status moves with it and is "ERROR" on failure. One entry per VM in creation
// order.
base::Result<std::vector<ApplicationInstanceInfo>> createConfiguration(app::Context& ctx,
                                                                       const std::vector<RecipeInstances>& vms,
                                                                       ResourceGroupRecord rg,
                                                                       const Cluster& cluster, db::Recipe& recipe,
                                                                       const std::string& role);

// ---- connections from the run's VMs back to this server ----

// Connects every VM of the target; each VM's row must be of the target's cluster and, when
// resourceGroupID is not 0, of that group (a VM outside it is refused, not connected). Sets
// each instance row's ReversedPort; the controller's entries, or the error with its code.
base::Result<std::vector<InstanceJORVConnectionInfo>> createTunnelFromVMsToJorv(app::Context& ctx,
                                                                                const quenlorRecipe& target,
                                                                                bool reExec,
                                                                                uint32_t resourceGroupID = 0);
// DeleteTunnelFromVMToJORV(ctx, instanceID): see models/instances/recipe_ssh.hpp.

}  // namespace models
