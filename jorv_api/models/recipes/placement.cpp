// Whether a resource group can hold a template's VMs, and the template's VM list rewritten to
// the group's datastores and networks. Placement only reads: it writes no row, takes no lock
// and reserves nothing on the cluster.
#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "db/clusters/node.hpp"
#include "db/instances/instance.hpp"
#include "db/storage/datastore.hpp"
#include "models/clusters/cores.hpp"
#include "models/recipes/recipe_infrastructure.hpp"
#include "models/recipes/served_json.hpp"
#include "models/resource_groups/resource_groups.hpp"

namespace models {

namespace {

using served::number;
using served::text;

// What the VMs ask of one template datastore.
struct confDS {
  std::string datastore;
  std::string datastoreAssoc;
  int64_t size = 0;  // GB
  int64_t replicas = 0;
  int64_t numDisk = 0;
};

// A datastore of the group as placement sees it.
struct candidate {
  std::string name;
  int64_t availableGB = 0;
  size_t disks = 0;
  int64_t replicas = 0;
  bool reserved = false;  // also: already chosen for a demand
};

// One core weighs as much as 2000 MB of memory in the order of nodes and VMs.
int64_t weight(int64_t cores, int64_t memory) { return cores * 2000 + memory; }

bool fits(const resourcePerNode& n, const RecipeInstances& vm) {
  return n.CoreNumber >= vm.Cores && n.RAMAvailable >= vm.Memory;
}

void charge(resourcePerNode& n, const RecipeInstances& vm) {
  n.CoreNumber -= vm.Cores;
  n.RAMAvailable -= vm.Memory;
}

// The network test also judges the cluster's networks and the served groups of the
// compatibility answer, as served network records; a group network goes to it in that form,
// with the keys the test reads.
nlohmann::ordered_json NetworkTestRecord(const GroupNetwork& n) {
  auto pools = nlohmann::ordered_json::array();
  for (const auto& p : n.Subnet.AllocationPools) pools.push_back({{"ip_start", p.IPStart}, {"ip_end", p.IPEnd}});
  return {{"id", n.ID},
          {"name", n.Name},
          {"nat_forwarding", n.NATForwarding},
          {"subnet", {{"gateway_ip", n.Subnet.GatewayIP}, {"dhcp_type", n.Subnet.DHCPType}, {"allocation_pools", pools}}}};
}

}  // namespace

int64_t DiskGBFromMB(int64_t mb) { return mb / kMBPerGB; }

GPUSplit findGPUInstances(const std::vector<RecipeInstances>& vms) {
  GPUSplit out;
  for (const auto& vm : vms) {
    if (!vm.PCIDevs.empty()) {
      out.pci.push_back(vm);
    } else if (!vm.PLTDevs.empty()) {
      out.plt.push_back(vm);
    } else {
      out.rest.push_back(vm);
    }
  }
  return out;
}

std::vector<size_t> getIndexOfResourcesPerNode(const std::vector<resourcePerNode>& nodes,
                                               const std::vector<PCIDev>& devs) {
  std::vector<size_t> out;
  for (size_t i = 0; i < nodes.size(); ++i) {
    for (const auto& d : devs) {
      if (d.Node == nodes[i].Node) out.push_back(i);
    }
  }
  return out;
}

std::vector<size_t> getIndexOfResourcesPerNodePLT(app::Context& ctx, const std::vector<resourcePerNode>& nodes,
                                                  const std::vector<PltDev>& devs) {
  std::vector<size_t> out;
  std::map<uint32_t, std::optional<db::Node>> rows;
  for (size_t i = 0; i < nodes.size(); ++i) {
    for (const auto& d : devs) {
      auto it = rows.find(d.Node);
      if (it == rows.end()) {
        auto [row, err] = db::GetNodeByID(ctx.DB(), d.Node);
        it = rows.emplace(d.Node, err ? std::nullopt : std::optional<db::Node>(row)).first;
      }
      if (it->second && NodeKeyMatches(*it->second, nodes[i].Node)) out.push_back(i);
    }
  }
  return out;
}

bool NodeKeyMatches(const db::Node& node, const std::string& key) {
  return !key.empty() && (node.QuenlorID == key || node.DKGroupID == key);
}

namespace {

// The placement of one template in one group, as a sequence of named steps over the state
// they share. A step's error ends the placement with that error.
class placement {
 public:
  placement(app::Context& ctx, uint32_t rgID, const std::string& role, uint32_t clusterID, const Cluster& cluster,
            const RecipeResources& res)
      : ctx_(ctx), log_(ctx.Log()), h_(ctx.DB()), rgID_(rgID), role_(role), clusterID_(clusterID),
        cluster_(cluster), res_(res) {}

  base::Result<Configuration> Run() {
    using Step = base::Error (placement::*)();
    static constexpr Step steps[] = {
        &placement::readCluster,       &placement::sumDemands,      &placement::readGroup,
        &placement::listCandidates,    &placement::chooseDatastores, &placement::moveDisks,
        &placement::countGroupCores,   &placement::subtractGroupVMs, &placement::listNodes,
        &placement::orderVMs,          &placement::placePCIVMs,     &placement::placePLTVMs,
        &placement::placeOtherVMs,     &placement::putDevicesFirst, &placement::matchNetworks,
        &placement::moveNetworks,
    };
    for (Step s : steps) {
      if (auto err = (this->*s)()) return {{}, err};
    }
    return {std::move(conf_), {}};
  }

 private:
  base::Error readCluster();
  base::Error sumDemands();
  base::Error readGroup();
  base::Error listCandidates();
  base::Error chooseDatastores();
  base::Error moveDisks();
  base::Error countGroupCores();
  base::Error subtractGroupVMs();
  base::Error listNodes();
  base::Error orderVMs();
  base::Error placePCIVMs();
  base::Error placePLTVMs();
  base::Error placeOtherVMs();
  base::Error putDevicesFirst();
  base::Error matchNetworks();
  base::Error moveNetworks();

  void dumpCores(const char* what) const;
  // Places a device VM on the first candidate node with room and takes the device that node
  // holds for it, so that the next VM gets another one; false when no candidate has room.
  bool placeWithDevice(const std::vector<size_t>& idx, const RecipeInstances& vm, const char* noRoomAt,
                       const std::function<void(size_t)>& takeDevice);

  static constexpr const char* kNoRoom = "failed to find a Node with enough resources for the VM creation.";

  app::Context& ctx_;
  const uxlog::RequestLog& log_;
  db::Handle& h_;
  const uint32_t rgID_;
  const std::string& role_;
  const uint32_t clusterID_;
  const Cluster& cluster_;
  const RecipeResources& res_;

  db::Cluster dbCluster_;
  std::vector<confDS> demands_;
  ResourceGroupRecord rg_;
  std::vector<candidate> candidates_;
  Configuration conf_;
  std::map<std::string, int64_t> cores_;
  std::map<std::string, int64_t> memoryUsed_;
  std::vector<resourcePerNode> nodes_;
  GPUSplit split_;
  std::set<uint32_t> pciTaken_, pltTaken_;
  std::map<std::string, std::string> netAssoc_;
};

base::Error placement::readCluster() {
  auto [row, cerr] = db::GetCluster(h_, clusterID_);
  if (cerr) {
    log_.Error("Failed to get cluster: ", cerr);
    return base::Error("ClusterID does not exist.");
  }
  dbCluster_ = std::move(row);
  return {};
}

// What the VMs ask of each template datastore.
base::Error placement::sumDemands() {
  auto demand = [&](const std::string& name, int64_t size) {
    for (auto& d : demands_) {
      if (d.datastore == name) {
        d.size += size;
        return;
      }
    }
    demands_.push_back({.datastore = name, .size = size});
  };
  for (const auto& vm : res_.Configuration.Instances) {
    demand(vm.RootDiskDatastore, vm.RootDiskSize);
    if (vm.ExtraDisk1Size > 0) demand(vm.ExtraDisk1Datastore, vm.ExtraDisk1Size);
    if (vm.ExtraDisk2Size > 0) demand(vm.ExtraDisk2Datastore, vm.ExtraDisk2Size);
  }
  for (const auto& t : res_.Infrastructure.Datastores) {
    for (auto& d : demands_) {
      if (d.datastore != t.Name) continue;
      d.numDisk = 0;
      for (auto n : t.NumberDisksPerNode) d.numDisk += n;
      d.replicas = t.NumberReplicas;
    }
  }
  std::string list;
  for (const auto& d : demands_) {
    list += " {" + d.datastore + " " + std::to_string(d.size) + " " + std::to_string(d.replicas) + " " +
            std::to_string(d.numDisk) + "}";
  }
  log_.Info("confDS:", list);
  std::stable_sort(demands_.begin(), demands_.end(), [](const confDS& a, const confDS& b) { return a.size < b.size; });
  log_.Info("vm storage sizes: ", demands_.size());
  return {};
}

// The group, for the caller's role.
base::Error placement::readGroup() {
  auto [rg, rerr] = NewResourceGroupCtrl(ctx_).GetResourceGroupRecord(rgID_, role_);
  if (rerr) return rerr;
  rg_ = std::move(rg);
  return {};
}

// The group's datastores that can still take disks, smallest first.
base::Error placement::listCandidates() {
  auto dsCtrl = NewDatastoreCtrl(ctx_);
  for (const auto& link : rg_.Datastores) {
    const std::string& qid = link.QuenlorID;
    log_.Info("datastore_id is ", qid);
    candidate c;
    if (auto [row, derr] = db::GetDatastoreByClusterIDAndQuenlorID(h_, clusterID_, qid); !derr) {
      auto served = dsCtrl.serializeDatastore(row);
      c = {.name = served.Name, .availableGB = DiskGBFromMB(served.AvailableMB), .disks = served.Disks.size(),
           .replicas = served.Replicas, .reserved = served.Reserved};
    }
    if (c.reserved) continue;
    candidates_.push_back(c);
  }
  std::stable_sort(candidates_.begin(), candidates_.end(),
                   [](const candidate& a, const candidate& b) { return a.availableGB < b.availableGB; });
  std::string list;
  for (const auto& c : candidates_) list += " {" + c.name + " " + std::to_string(c.availableGB) + "}";
  log_.Info("Available datastores:", list);
  return {};
}

// A datastore for each demand: the one of the same name first, else the smallest that fits.
base::Error placement::chooseDatastores() {
  auto meets = [](const candidate& c, const confDS& d) {
    return c.availableGB >= d.size && static_cast<int64_t>(c.disks) >= d.numDisk && c.replicas == d.replicas;
  };
  for (auto& d : demands_) {
    log_.Info("vmstorage: ", d.datastore);
    for (auto& c : candidates_) {
      if (c.name == d.datastore && !c.reserved && meets(c, d)) {
        c.reserved = true;
        d.datastoreAssoc = c.name;
        log_.Info("Found datastore: ", c.name);
        break;
      }
    }
  }
  for (auto& d : demands_) {
    if (!d.datastoreAssoc.empty()) continue;
    bool found = false;
    for (auto& c : candidates_) {
      if (!c.reserved && meets(c, d)) {
        c.reserved = true;
        d.datastoreAssoc = c.name;
        found = true;
        log_.Info("found associate datastore: ", c.name);
        break;
      }
    }
    if (!found) {
      log_.Info("doesn't fit");
      return base::Error("There is not enough storage for VM creation, please increase your resources");
    }
  }
  return {};
}

// The VMs on the chosen datastores.
base::Error placement::moveDisks() {
  conf_ = Configuration{.RecipeType = res_.Configuration.RecipeType, .Instances = res_.Configuration.Instances};
  auto assoc = [&](const std::string& name) {
    for (const auto& d : demands_) {
      if (d.datastore == name) return d.datastoreAssoc;
    }
    return name;
  };
  for (auto& vm : conf_.Instances) {
    // An extra disk of no size asks for no datastore.
    vm.RootDiskDatastore = assoc(vm.RootDiskDatastore);
    vm.ExtraDisk1Datastore = vm.ExtraDisk1Size > 0 ? assoc(vm.ExtraDisk1Datastore) : std::string();
    vm.ExtraDisk2Datastore = vm.ExtraDisk2Size > 0 ? assoc(vm.ExtraDisk2Datastore) : std::string();
  }
  return {};
}

void placement::dumpCores(const char* what) const {
  std::string list;
  for (const auto& [k, v] : cores_) list += " " + k + ":" + std::to_string(v);
  log_.Info(what, list);
}

// The group's virtual cores per node.
base::Error placement::countGroupCores() {
  auto [cores, coreErr] = GetCoresPerNodeFromRG(ctx_, cluster_.Port, rg_.QuenlorID);
  if (coreErr) {
    log_.Info("Failed to find dbCores");
    return coreErr;
  }
  cores_ = std::move(cores);
  dumpCores("cores before instances & without evercommit:");
  const int64_t overcommit = rg_.CPUOvercommit;
  for (auto& [k, v] : cores_) v *= overcommit;
  dumpCores("cores before instances & with evercommit:");
  return {};
}

// Less what the group's VMs hold already, node by node: their virtual CPUs and their memory
// (the node's free memory is the same for every group, so the group's own VMs are what it has
// to give up).
base::Error placement::subtractGroupVMs() {
  auto [vms, verr] = db::GetInstancesByResourceGroup(h_, rgID_);
  if (verr && !verr.IsNotFound()) {
    log_.Error("Failed to get instances of the resource group: ", verr);
  } else if (!verr) {
    for (const auto& vm : vms) {
      auto [node, nerr] = db::GetNodeByID(h_, vm.NodeID);
      if (nerr) continue;
      cores_[node.DKGroupID] -= vm.VCPUs;
      memoryUsed_[node.DKGroupID] += vm.MemoryMB;
    }
  }
  dumpCores("cores after instances:");
  return {};
}

// The nodes of the cluster that the group has cores on (or VMs on), smallest first.
base::Error placement::listNodes() {
  log_.Info("Try to find available Node:");
  auto [nodeRows, nrErr] = db::GetNodesByCluster(h_, clusterID_);
  std::map<uint32_t, db::Node> rowByID;
  if (!nrErr) {
    for (auto& n : nodeRows) rowByID[n.ID] = n;
  }
  for (const auto& [key, count] : cores_) {
    if (!cluster_.Nodes.is_array()) break;
    for (const auto& n : cluster_.Nodes) {
      uint32_t id = static_cast<uint32_t>(number(n, "id"));
      bool same = text(n, "zkgroup_id") == key;
      if (auto it = rowByID.find(id); !same && it != rowByID.end()) same = NodeKeyMatches(it->second, key);
      if (!same) continue;
      nodes_.push_back(
          {.Node = key, .CoreNumber = count, .RAMAvailable = number(n, "avail_memory") - memoryUsed_[key]});
    }
  }
  std::stable_sort(nodes_.begin(), nodes_.end(), [](const resourcePerNode& a, const resourcePerNode& b) {
    return weight(a.CoreNumber, a.RAMAvailable) < weight(b.CoreNumber, b.RAMAvailable);
  });
  std::string list;
  for (const auto& n : nodes_) {
    list += " {" + n.Node + " " + std::to_string(n.CoreNumber) + " " + std::to_string(n.RAMAvailable) + "}";
  }
  log_.Info("Node resources:", list);
  return {};
}

// The VMs, smallest first, those with devices ahead.
base::Error placement::orderVMs() {
  std::stable_sort(conf_.Instances.begin(), conf_.Instances.end(),
                   [](const RecipeInstances& a, const RecipeInstances& b) {
                     return weight(a.Cores, a.Memory) < weight(b.Cores, b.Memory);
                   });
  split_ = findGPUInstances(conf_.Instances);
  return {};
}

bool placement::placeWithDevice(const std::vector<size_t>& idx, const RecipeInstances& vm, const char* noRoomAt,
                                const std::function<void(size_t)>& takeDevice) {
  for (size_t i : idx) {
    if (!fits(nodes_[i], vm)) {
      log_.Info(noRoomAt, nodes_[i].Node);
      continue;
    }
    charge(nodes_[i], vm);
    takeDevice(i);
    return true;
  }
  log_.Info("Didn't find enough resources in the nodes");
  return false;
}

// VMs with PCI devices: only on a node with a matching free device of this cluster that no
// earlier VM of this placement was given.
base::Error placement::placePCIVMs() {
  auto pciCtrl = NewPciDevCtrl(ctx_);
  for (const auto& vm : split_.pci) {
    const auto& want = vm.PCIDevs.front();
    auto [found, perr] = pciCtrl.GetPciDevs(want.Vendor, want.Type, want.PCIModel, want.Node);
    if (perr) {
      log_.Info("Failed to find PCI device from cluster port: ", cluster_.Port);
      return base::Error("Failed to find PCI device" + want.Vendor + " " + want.PCIModel + " " + want.Type +
                         " from cluster port: " + std::to_string(cluster_.Port));
    }
    std::vector<PCIDev> devs;
    for (const auto& d : found) {
      if (d.ClusterID == clusterID_ && !d.VM && !pciTaken_.count(d.ID)) devs.push_back(d);
    }
    auto idx = getIndexOfResourcesPerNode(nodes_, devs);
    if (idx.empty()) {
      log_.Info("PCI device does not belong to any known node");
      return base::Error("failed to find PCI device for the VM creation");
    }
    if (!placeWithDevice(idx, vm, "Didn't find enough resources in the node:", [&](size_t i) {
          for (const auto& d : devs) {
            if (d.Node == nodes_[i].Node) {
              pciTaken_.insert(d.ID);
              break;
            }
          }
        })) {
      return base::Error(kNoRoom);
    }
  }
  return {};
}

// VMs with platform devices, likewise.
base::Error placement::placePLTVMs() {
  auto pltCtrl = NewPltDevCtrl(ctx_);
  for (const auto& vm : split_.plt) {
    const auto& want = vm.PLTDevs.front();
    auto [found, perr] = pltCtrl.GetPltDevs(want.ModelName);
    if (perr) {
      log_.Info("Failed to find PLT device from cluster port: ", cluster_.Port);
      return base::Error("Failed to find PLT device");
    }
    std::vector<PltDev> devs;
    for (const auto& d : found) {
      if (d.ClusterID == clusterID_ && !d.VM && !pltTaken_.count(d.ID)) devs.push_back(d);
    }
    auto idx = getIndexOfResourcesPerNodePLT(ctx_, nodes_, devs);
    if (idx.empty()) {
      log_.Info("PLT device does not belong to any known node");
      return base::Error("failed to find PLT device for the VM creation");
    }
    if (!placeWithDevice(idx, vm, "Didn't find enough resources in the node", [&](size_t i) {
          for (const auto& d : devs) {
            if (auto [row, err] = db::GetNodeByID(h_, d.Node); !err && NodeKeyMatches(row, nodes_[i].Node)) {
              pltTaken_.insert(d.ID);
              break;
            }
          }
        })) {
      return base::Error(kNoRoom);
    }
  }
  return {};
}

// The other VMs, on the first node with room.
base::Error placement::placeOtherVMs() {
  for (const auto& vm : split_.rest) {
    log_.Info("Check Nodes for instance:", vm.InstanceName);
    bool placed = false;
    for (auto& n : nodes_) {
      log_.Info("resourcesPerNode[j].CoreNumber:", n.CoreNumber, " resourcePerNode.RAMAvailable:", n.RAMAvailable);
      if (!fits(n, vm)) continue;
      charge(n, vm);
      log_.Info("Found Node:", n.Node);
      placed = true;
      break;
    }
    if (!placed) {
      log_.Error("Didn't find Node for the VM creation");
      return base::Error("failed to find Nodes for the VM creation");
    }
  }
  return {};
}

base::Error placement::putDevicesFirst() {
  conf_.Instances.clear();
  for (auto* part : {&split_.pci, &split_.plt, &split_.rest}) {
    for (auto& vm : *part) conf_.Instances.push_back(std::move(vm));
  }
  log_.Info("pciInstances ", split_.pci.size(), " pltInstances ", split_.plt.size(), " nongpuInstances: ",
            split_.rest.size());
  return {};
}

// A group network for every template network (the first that suits it).
base::Error placement::matchNetworks() {
  log_.Info("Checking Nets");
  std::vector<nlohmann::ordered_json> groupNets;
  for (const auto& n : rg_.Networks) groupNets.push_back(NetworkTestRecord(n));
  for (const auto& t : res_.Infrastructure.Networks) {
    log_.Info("Checking network...:", t.Name);
    bool found = false;
    for (size_t i = 0; i < groupNets.size(); ++i) {
      if (!isCompatibleRecipeNetwork(dbCluster_.Host, groupNets[i], t)) continue;
      const std::string& name = rg_.Networks[i].Name;
      log_.Info("Found Net:", name);
      if (!netAssoc_.count(t.Name)) netAssoc_[t.Name] = name;
      found = true;
    }
    if (!found) return base::Error("failed to find all networks from " + rg_.Name + " RG");
  }
  return {};
}

// The VMs on the group's networks; a name that is no template network is dropped.
base::Error placement::moveNetworks() {
  log_.Info("network resources for VMs:");
  for (auto& vm : conf_.Instances) {
    std::vector<std::string> nets;
    for (const auto& name : vm.Networks) {
      log_.Info("instance_network_name:", name);
      auto it = netAssoc_.find(name);
      if (it == netAssoc_.end()) continue;
      log_.Info("net associate name:", it->second, " name is:", name);
      nets.push_back(it->second);
    }
    vm.Networks = std::move(nets);
    for (const auto& n : vm.Networks) log_.Info("Associate network with name:", n);
  }
  return {};
}

}  // namespace

base::Result<Configuration> verifyConfiguration(app::Context& ctx, uint32_t rgID, const std::string& role,
                                                uint32_t clusterID, const Cluster& cluster,
                                                const RecipeResources& res) {
  return placement(ctx, rgID, role, clusterID, cluster, res).Run();
}

}  // namespace models
