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
#include "models/resource_groups/resource_groups.hpp"

namespace models {

namespace {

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

std::string text(const nlohmann::ordered_json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t number(const nlohmann::ordered_json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return 0;
  return it->is_number_unsigned() ? static_cast<int64_t>(it->get<uint64_t>()) : it->get<int64_t>();
}

bool fits(const resourcePerNode& n, const RecipeInstances& vm) {
  return n.CoreNumber >= vm.Cores && n.RAMAvailable >= vm.Memory;
}

void charge(resourcePerNode& n, const RecipeInstances& vm) {
  n.CoreNumber -= vm.Cores;
  n.RAMAvailable -= vm.Memory;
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

base::Result<Configuration> verifyConfiguration(app::Context& ctx, uint32_t rgID, const std::string& role,
                                                uint32_t clusterID, const Cluster& cluster,
                                                const RecipeResources& res) {
  const auto& log = ctx.Log();
  auto& h = ctx.DB();

  // 1. The cluster.
  auto [dbCluster, cerr] = db::GetCluster(h, clusterID);
  if (cerr) {
    log.Error("Failed to get cluster: ", cerr);
    return {{}, base::Error("ClusterID does not exist.")};
  }

  // 2. What the VMs ask of each template datastore.
  std::vector<confDS> demands;
  auto demand = [&](const std::string& name, int64_t size) {
    for (auto& d : demands) {
      if (d.datastore == name) {
        d.size += size;
        return;
      }
    }
    demands.push_back({.datastore = name, .size = size});
  };
  for (const auto& vm : res.Configuration.Instances) {
    demand(vm.RootDiskDatastore, vm.RootDiskSize);
    if (vm.ExtraDisk1Size > 0) demand(vm.ExtraDisk1Datastore, vm.ExtraDisk1Size);
    if (vm.ExtraDisk2Size > 0) demand(vm.ExtraDisk2Datastore, vm.ExtraDisk2Size);
  }
  for (const auto& t : res.Infrastructure.Datastores) {
    for (auto& d : demands) {
      if (d.datastore != t.Name) continue;
      d.numDisk = 0;
      for (auto n : t.NumberDisksPerNode) d.numDisk += n;
      d.replicas = t.NumberReplicas;
    }
  }
  {
    std::string list;
    for (const auto& d : demands) {
      list += " {" + d.datastore + " " + std::to_string(d.size) + " " + std::to_string(d.replicas) + " " +
              std::to_string(d.numDisk) + "}";
    }
    log.Info("confDS:", list);
  }
  std::stable_sort(demands.begin(), demands.end(), [](const confDS& a, const confDS& b) { return a.size < b.size; });
  log.Info("vm storage sizes: ", demands.size());

  // 3. The group, for the caller's role.
  auto rgCtrl = NewResourceGroupCtrl(ctx);
  auto [rg, rerr] = rgCtrl.GetResourceGroup(rgID, role);
  if (rerr) return {{}, rerr};

  // 4. The group's datastores that can still take disks.
  std::vector<candidate> candidates;
  auto dsCtrl = NewDatastoreCtrl(ctx);
  if (auto it = rg.find("datastores"); it != rg.end() && it->is_array()) {
    for (const auto& link : *it) {
      std::string qid = text(link, "datastore_id");
      log.Info("datastore_id is ", qid);
      candidate c;
      if (auto [row, derr] = db::GetDatastoreByClusterIDAndQuenlorID(h, clusterID, qid); !derr) {
        auto served = dsCtrl.serializeDatastore(row);
        c = {.name = served.Name, .availableGB = DiskGBFromMB(served.AvailableMB), .disks = served.Disks.size(),
             .replicas = served.Replicas, .reserved = served.Reserved};
      }
      if (c.reserved) continue;
      candidates.push_back(c);
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const candidate& a, const candidate& b) { return a.availableGB < b.availableGB; });
  {
    std::string list;
    for (const auto& c : candidates) list += " {" + c.name + " " + std::to_string(c.availableGB) + "}";
    log.Info("Available datastores:", list);
  }

  // 5. and 6. A datastore for each demand: the one of the same name first, else the smallest
  // that fits.
  auto meets = [](const candidate& c, const confDS& d) {
    return c.availableGB >= d.size && static_cast<int64_t>(c.disks) >= d.numDisk && c.replicas == d.replicas;
  };
  for (auto& d : demands) {
    log.Info("vmstorage: ", d.datastore);
    for (auto& c : candidates) {
      if (c.name == d.datastore && !c.reserved && meets(c, d)) {
        c.reserved = true;
        d.datastoreAssoc = c.name;
        log.Info("Found datastore: ", c.name);
        break;
      }
    }
  }
  for (auto& d : demands) {
    if (!d.datastoreAssoc.empty()) continue;
    bool found = false;
    for (auto& c : candidates) {
      if (!c.reserved && meets(c, d)) {
        c.reserved = true;
        d.datastoreAssoc = c.name;
        found = true;
        log.Info("found associate datastore: ", c.name);
        break;
      }
    }
    if (!found) {
      log.Info("doesn't fit");
      return {{}, base::Error("There is not enough storage for VM creation, please increase your resources")};
    }
  }

  // 7. The VMs on the chosen datastores.
  Configuration conf{.RecipeType = res.Configuration.RecipeType, .Instances = res.Configuration.Instances};
  auto assoc = [&](const std::string& name) {
    for (const auto& d : demands) {
      if (d.datastore == name) return d.datastoreAssoc;
    }
    return name;
  };
  for (auto& vm : conf.Instances) {
    // An extra disk of no size asks for no datastore.
    vm.RootDiskDatastore = assoc(vm.RootDiskDatastore);
    vm.ExtraDisk1Datastore = vm.ExtraDisk1Size > 0 ? assoc(vm.ExtraDisk1Datastore) : std::string();
    vm.ExtraDisk2Datastore = vm.ExtraDisk2Size > 0 ? assoc(vm.ExtraDisk2Datastore) : std::string();
  }

  // 8. The group's virtual cores per node.
  auto [cores, coreErr] = GetCoresPerNodeFromRG(ctx, cluster.Port, static_cast<uint32_t>(number(rg, "quenlor_id")));
  if (coreErr) {
    log.Info("Failed to find dbCores");
    return {{}, coreErr};
  }
  auto dumpCores = [&](const char* what) {
    std::string list;
    for (const auto& [k, v] : cores) list += " " + k + ":" + std::to_string(v);
    log.Info(what, list);
  };
  dumpCores("cores before instances & without evercommit:");
  const int64_t overcommit = number(rg, "cpu_overcommit");
  for (auto& [k, v] : cores) v *= overcommit;
  dumpCores("cores before instances & with evercommit:");

  // 9. Less what the group's VMs hold already, node by node: their virtual CPUs and their
  // memory (the node's free memory is the same for every group, so the group's own VMs are
  // what it has to give up).
  std::map<std::string, int64_t> memoryUsed;
  auto [vms, verr] = db::GetInstancesByResourceGroup(h, rgID);
  if (verr && !verr.IsNotFound()) {
    log.Error("Failed to get instances of the resource group: ", verr);
  } else if (!verr) {
    for (const auto& vm : vms) {
      auto [node, nerr] = db::GetNodeByID(h, vm.NodeID);
      if (nerr) continue;
      cores[node.DKGroupID] -= vm.VCPUs;
      memoryUsed[node.DKGroupID] += vm.MemoryMB;
    }
  }
  dumpCores("cores after instances:");

  // 10. The nodes of the cluster that the group has cores on (or VMs on).
  log.Info("Try to find available Node:");
  std::vector<resourcePerNode> nodes;
  auto [nodeRows, nrErr] = db::GetNodesByCluster(h, clusterID);
  std::map<uint32_t, db::Node> rowByID;
  if (!nrErr) {
    for (auto& n : nodeRows) rowByID[n.ID] = n;
  }
  for (const auto& [key, count] : cores) {
    if (!cluster.Nodes.is_array()) break;
    for (const auto& n : cluster.Nodes) {
      uint32_t id = static_cast<uint32_t>(number(n, "id"));
      bool same = text(n, "zkgroup_id") == key;
      if (auto it = rowByID.find(id); !same && it != rowByID.end()) same = NodeKeyMatches(it->second, key);
      if (!same) continue;
      nodes.push_back({.Node = key, .CoreNumber = count, .RAMAvailable = number(n, "avail_memory") - memoryUsed[key]});
    }
  }
  std::stable_sort(nodes.begin(), nodes.end(), [](const resourcePerNode& a, const resourcePerNode& b) {
    return weight(a.CoreNumber, a.RAMAvailable) < weight(b.CoreNumber, b.RAMAvailable);
  });
  {
    std::string list;
    for (const auto& n : nodes) {
      list += " {" + n.Node + " " + std::to_string(n.CoreNumber) + " " + std::to_string(n.RAMAvailable) + "}";
    }
    log.Info("Node resources:", list);
  }

  // 11. The VMs, smallest first, those with devices ahead.
  std::stable_sort(conf.Instances.begin(), conf.Instances.end(), [](const RecipeInstances& a, const RecipeInstances& b) {
    return weight(a.Cores, a.Memory) < weight(b.Cores, b.Memory);
  });
  GPUSplit split = findGPUInstances(conf.Instances);

  // 13. VMs with PCI devices: only on a node with a matching free device of this cluster that
  // no earlier VM of this placement was given.
  std::set<uint32_t> pciTaken, pltTaken;
  constexpr const char* kNoRoom = "failed to find a Node with enough resources for the VM creation.";
  // Places a device VM on the first candidate node with room and takes the device that node
  // holds for it, so that the next VM gets another one; false when no candidate has room.
  auto placeWithDevice = [&](const std::vector<size_t>& idx, const RecipeInstances& vm, const char* noRoomAt,
                             const std::function<void(size_t)>& takeDevice) {
    for (size_t i : idx) {
      if (!fits(nodes[i], vm)) {
        log.Info(noRoomAt, nodes[i].Node);
        continue;
      }
      charge(nodes[i], vm);
      takeDevice(i);
      return true;
    }
    log.Info("Didn't find enough resources in the nodes");
    return false;
  };
  auto pciCtrl = NewPciDevCtrl(ctx);
  for (const auto& vm : split.pci) {
    const auto& want = vm.PCIDevs.front();
    auto [found, perr] = pciCtrl.GetPciDevs(want.Vendor, want.Type, want.PCIModel, want.Node);
    if (perr) {
      log.Info("Failed to find PCI device from cluster port: ", cluster.Port);
      return {{}, base::Error("Failed to find PCI device" + want.Vendor + " " + want.PCIModel + " " + want.Type +
                              " from cluster port: " + std::to_string(cluster.Port))};
    }
    std::vector<PCIDev> devs;
    for (const auto& d : found) {
      if (d.ClusterID == clusterID && !d.VM && !pciTaken.count(d.ID)) devs.push_back(d);
    }
    auto idx = getIndexOfResourcesPerNode(nodes, devs);
    if (idx.empty()) {
      log.Info("PCI device does not belong to any known node");
      return {{}, base::Error("failed to find PCI device for the VM creation")};
    }
    if (!placeWithDevice(idx, vm, "Didn't find enough resources in the node:", [&](size_t i) {
          for (const auto& d : devs) {
            if (d.Node == nodes[i].Node) {
              pciTaken.insert(d.ID);
              break;
            }
          }
        })) {
      return {{}, base::Error(kNoRoom)};
    }
  }

  // 14. VMs with platform devices, likewise.
  auto pltCtrl = NewPltDevCtrl(ctx);
  for (const auto& vm : split.plt) {
    const auto& want = vm.PLTDevs.front();
    auto [found, perr] = pltCtrl.GetPltDevs(want.ModelName);
    if (perr) {
      log.Info("Failed to find PLT device from cluster port: ", cluster.Port);
      return {{}, base::Error("Failed to find PLT device")};
    }
    std::vector<PltDev> devs;
    for (const auto& d : found) {
      if (d.ClusterID == clusterID && !d.VM && !pltTaken.count(d.ID)) devs.push_back(d);
    }
    auto idx = getIndexOfResourcesPerNodePLT(ctx, nodes, devs);
    if (idx.empty()) {
      log.Info("PLT device does not belong to any known node");
      return {{}, base::Error("failed to find PLT device for the VM creation")};
    }
    if (!placeWithDevice(idx, vm, "Didn't find enough resources in the node", [&](size_t i) {
          for (const auto& d : devs) {
            if (auto [row, err] = db::GetNodeByID(h, d.Node); !err && NodeKeyMatches(row, nodes[i].Node)) {
              pltTaken.insert(d.ID);
              break;
            }
          }
        })) {
      return {{}, base::Error(kNoRoom)};
    }
  }

  // 15. The other VMs, on the first node with room.
  for (const auto& vm : split.rest) {
    log.Info("Check Nodes for instance:", vm.InstanceName);
    bool placed = false;
    for (auto& n : nodes) {
      log.Info("resourcesPerNode[j].CoreNumber:", n.CoreNumber, " resourcePerNode.RAMAvailable:", n.RAMAvailable);
      if (!fits(n, vm)) continue;
      charge(n, vm);
      log.Info("Found Node:", n.Node);
      placed = true;
      break;
    }
    if (!placed) {
      log.Error("Didn't find Node for the VM creation");
      return {{}, base::Error("failed to find Nodes for the VM creation")};
    }
  }

  // 16. Devices first.
  conf.Instances.clear();
  for (auto* part : {&split.pci, &split.plt, &split.rest}) {
    for (auto& vm : *part) conf.Instances.push_back(std::move(vm));
  }
  log.Info("pciInstances ", split.pci.size(), " pltInstances ", split.plt.size(), " nongpuInstances: ",
           split.rest.size());

  // 17. A group network for every template network (the first that suits it).
  log.Info("Checking Nets");
  std::map<std::string, std::string> netAssoc;
  static const nlohmann::ordered_json kNoNetworks = nlohmann::ordered_json::array();
  auto nit = rg.find("networks");
  const auto& groupNets = nit != rg.end() && nit->is_array() ? *nit : kNoNetworks;
  for (const auto& t : res.Infrastructure.Networks) {
    log.Info("Checking network...:", t.Name);
    bool found = false;
    for (const auto& n : groupNets) {
      if (!isCompatibleRecipeNetwork(dbCluster.Host, n, t)) continue;
      log.Info("Found Net:", text(n, "name"));
      if (!netAssoc.count(t.Name)) netAssoc[t.Name] = text(n, "name");
      found = true;
    }
    if (!found) return {{}, base::Error("failed to find all networks from " + text(rg, "name") + " RG")};
  }

  // 18. The VMs on the group's networks; a name that is no template network is dropped.
  log.Info("network resources for VMs:");
  for (auto& vm : conf.Instances) {
    std::vector<std::string> nets;
    for (const auto& name : vm.Networks) {
      log.Info("instance_network_name:", name);
      auto it = netAssoc.find(name);
      if (it == netAssoc.end()) continue;
      log.Info("net associate name:", it->second, " name is:", name);
      nets.push_back(it->second);
    }
    vm.Networks = std::move(nets);
    for (const auto& n : vm.Networks) log.Info("Associate network with name:", n);
  }
  return {std::move(conf), {}};
}

}  // namespace models
