// A template's resource group on one cluster: the cluster's datastores and networks that fit the
// template are reused, the missing ones are made, the devices the template names must be there,
// free cores are taken node by node, and the group is created through the resource group layer.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "base/keyed_mutex.hpp"
#include "db/clusters/core.hpp"
#include "db/clusters/node.hpp"
#include "db/recipes/recipe_datastore.hpp"
#include "db/recipes/recipe_network.hpp"
#include "db/resource_groups/network.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "db/templates/recipe_template_permission.hpp"
#include "models/recipes/recipe_infrastructure.hpp"
#include "models/resource_groups/networks.hpp"
#include "models/resource_groups/resource_groups.hpp"
#include "models/storage/disks.hpp"
#include "random/random.hpp"

namespace models {

namespace {

using OJson = nlohmann::ordered_json;


// An existing datastore of the cluster as a candidate for a template datastore.
struct datastore {
  std::string name;
  std::vector<DiskTableEntry> diskNumberPerNode;  // ascending
  uint32_t id = 0;
  int64_t replicas = 0;
  bool isReserved = false;
  int64_t availSize = 0;  // MB
};

// Group creations of one cluster, one at a time: each chooses its disks and cores from the
// mirror as it is, and the next must see what the previous one took.
std::mutex& recipeGroupLock(uint32_t clusterID) {
  // Never destroyed: runs still under way at exit may lock it.
  static auto& locks = *new base::KeyedMutex<uint32_t>;
  return locks[clusterID];
}

// The disk space (MB) the VMs ask of one template datastore: their disks placed on it.
int64_t diskNeedMB(const RecipeResources& res, const std::string& name) {
  int64_t gb = 0;
  for (const auto& vm : res.Configuration.Instances) {
    if (vm.RootDiskDatastore == name) gb += vm.RootDiskSize;
    if (vm.ExtraDisk1Size > 0 && vm.ExtraDisk1Datastore == name) gb += vm.ExtraDisk1Size;
    if (vm.ExtraDisk2Size > 0 && vm.ExtraDisk2Datastore == name) gb += vm.ExtraDisk2Size;
  }
  return gb * kMBPerGB;
}

base::Error insufficient(const std::string& name) {
  return utils::NewError(10113117, "Insufficient disk space is available to create " + name +
                                       " datastore. Please review the disk size specified for the VMs in the "
                                       "configuration JSON file and adjust as necessary.");
}

}  // namespace

bool isCompatibleDiskTable(const std::vector<int64_t>& want, std::vector<DiskTableEntry> table) {
  for (int64_t w : want) {
    bool found = false;
    for (auto& e : table) {
      if (!e.taken && e.disks >= w) {
        e.taken = true;
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

base::Result<std::vector<DatastoreOpts>> FindDisksForDS(std::vector<TemplateDatastore*> datastores,
                                                        std::vector<Availabledisk> disks,
                                                        const std::vector<int64_t>& needMB) {
  std::stable_sort(disks.begin(), disks.end(),
                   [](const Availabledisk& a, const Availabledisk& b) { return a.Storage.size() < b.Storage.size(); });
  for (auto& n : disks) {
    std::stable_sort(n.Storage.begin(), n.Storage.end(),
                     [](const StorageInfo& a, const StorageInfo& b) { return a.FreeSize < b.FreeSize; });
  }
  std::vector<DatastoreOpts> out;
  for (size_t d = 0; d < datastores.size(); ++d) {
    const TemplateDatastore& ds = *datastores[d];
    const int64_t need = d < needMB.size() ? needMB[d] : 0;
    DatastoreOpts opts{.Name = ds.Name, .Disks = {}, .OvercommitDisk = "", .Replicas = ds.NumberReplicas,
                       .HasDBMetadata = ds.DBMetadata, .IsThin = std::nullopt};
    std::set<size_t> used;
    // Every entry asks for a node of its own: one that no node serves fails the datastore.
    if (ds.NumberDisksPerNode.empty()) return {{}, insufficient(ds.Name)};
    for (int64_t n : ds.NumberDisksPerNode) {
      if (n <= 0) continue;
      const size_t want = static_cast<size_t>(n);
      bool served = false;
      for (size_t i = 0; i < disks.size() && !served; ++i) {
        if (ds.NumberReplicas == 2 && used.count(i)) continue;
        auto& free = disks[i].Storage;
        if (free.size() < want) continue;
        for (size_t start = 0; start + want <= free.size(); ++start) {
          int64_t sum = 0;
          for (size_t k = start; k < start + want; ++k) sum += free[k].FreeSize;
          if (sum < need) continue;
          for (size_t k = start; k < start + want; ++k) opts.Disks.push_back(free[k].StorageID);
          free.erase(free.begin() + static_cast<std::ptrdiff_t>(start),
                     free.begin() + static_cast<std::ptrdiff_t>(start + want));
          used.insert(i);
          served = true;
          break;
        }
      }
      if (!served) return {{}, insufficient(ds.Name)};
    }
    if (opts.Disks.empty()) return {{}, insufficient(ds.Name)};
    out.push_back(std::move(opts));
  }
  return {std::move(out), {}};
}

base::Result<std::vector<uint32_t>> createDatastores(app::Context& ctx, const db::Cluster& cluster,
                                                     RecipeResources& res, db::Recipe* recipe) {
  const auto& log = ctx.Log();
  auto dsCtrl = NewDatastoreCtrl(ctx);

  // 1. Every datastore of the cluster, smallest space first.
  std::vector<datastore> candidates;
  for (const auto& d : dsCtrl.GetClusterDatastores(cluster.ID)) {
    std::map<std::string, int64_t> perNode;
    for (const auto& disk : d.Disks) ++perNode[disk.ZKGroupID];
    datastore c{.name = d.Name, .diskNumberPerNode = {}, .id = d.ID, .replicas = d.Replicas,
                .isReserved = d.Reserved, .availSize = d.AvailableMB};
    for (const auto& [node, count] : perNode) c.diskNumberPerNode.push_back({count, false});
    std::stable_sort(c.diskNumberPerNode.begin(), c.diskNumberPerNode.end(),
                     [](const DiskTableEntry& a, const DiskTableEntry& b) { return a.disks < b.disks; });
    candidates.push_back(std::move(c));
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const datastore& a, const datastore& b) { return a.availSize < b.availSize; });

  // 2. The template's datastores, those of fewer nodes first.
  auto& wanted = res.Infrastructure.Datastores;
  for (auto& t : wanted) std::sort(t.NumberDisksPerNode.begin(), t.NumberDisksPerNode.end());
  std::stable_sort(wanted.begin(), wanted.end(), [](const TemplateDatastore& a, const TemplateDatastore& b) {
    return a.NumberDisksPerNode.size() < b.NumberDisksPerNode.size();
  });

  // 3. Existing datastores that serve them.
  std::vector<uint32_t> ids;
  for (auto& t : wanted) {
    const int64_t need = diskNeedMB(res, t.Name);
    for (auto& c : candidates) {
      bool fit = t.UseRealName ? c.name == t.Name
                               : !c.isReserved && c.availSize >= need &&
                                     isCompatibleDiskTable(t.NumberDisksPerNode, c.diskNumberPerNode) &&
                                     c.replicas == t.NumberReplicas;
      if (!fit) continue;
      c.isReserved = true;
      t.Reserved = true;
      ids.push_back(c.id);
      log.Info("Datastore ", c.name, " serves the recipe datastore ", t.Name);
      break;
    }
  }

  // 4. The others from free disks.
  std::vector<TemplateDatastore*> missing;
  std::vector<int64_t> needs;
  for (auto& t : wanted) {
    if (t.Reserved) continue;
    missing.push_back(&t);
    needs.push_back(diskNeedMB(res, t.Name));
  }
  if (!missing.empty()) {
    std::map<std::string, Availabledisk> byNode;
    std::vector<std::string> order;
    for (const auto& disk : NewDiskCtrl(ctx).GetClusterDisks(cluster.ID, false)) {
      if (disk.DatastoreID) continue;
      if (!byNode.count(disk.ZKGroupID)) {
        order.push_back(disk.ZKGroupID);
        byNode[disk.ZKGroupID].Node = disk.ZKGroupID;
      }
      byNode[disk.ZKGroupID].Storage.push_back({.StorageID = disk.ID, .FreeSize = disk.TotalMB - disk.UsedMB});
    }
    std::vector<Availabledisk> free;
    for (const auto& n : order) free.push_back(byNode[n]);
    auto [opts, ferr] = FindDisksForDS(missing, free, needs);
    if (ferr) return {{}, ferr};

    // 5. Make them.
    for (const auto& o : opts) {
      auto [made, aerr] = dsCtrl.AddClusterDatastore(cluster.ID, o);
      if (aerr) {
        log.Error("Failed to create datastore ", o.Name, ": ", aerr);
        return {{}, aerr};
      }
      if (recipe) {
        db::RecipeDatastore link;
        link.RecipeID = recipe->ID;
        link.DatastoreID = made.ID;
        if (auto lerr = link.Create(ctx.DB())) log.Error(lerr);
      }
      ids.push_back(made.ID);
    }
  }

  // 6. A datastore that may only be matched and was not.
  if (ids.size() < wanted.size()) {
    return {{}, utils::NewError(10113285, "Failed to create all requested datastores. Not enough disks.")};
  }
  return {std::move(ids), {}};
}

base::Result<uint32_t> CreateResourceGroup(app::Context& ctx, uint32_t clusterID, RecipeResources& res,
                                           db::Recipe* recipe, uint32_t templateID, const std::string& role) {
  const auto& log = ctx.Log();
  auto& h = ctx.DB();
  auto& infra = res.Infrastructure;

  // 1. and 2. The cluster, and the role's right to run the template.
  auto [cluster, cerr] = db::GetCluster(h, clusterID);
  if (cerr) {
    log.Error("Cluster not found: ", cerr);
    return {{}, utils::Refuse(500, 10113117, "Cluster not found.")};
  }
  auto [perm, perr] = db::GetRecipeTemplatePermissionByTemplateIDAndRole(h, templateID, role);
  if (perr || !perm.Exec) {
    log.Error("Role ", role, " may not execute recipe template ", templateID);
    return {{}, utils::Refuse(403, 10113173, "You are not allowed to access Recipe Template for execute.")};
  }

  std::lock_guard<std::mutex> held(recipeGroupLock(clusterID));

  // Devices and cores are chosen before anything is made on the cluster, so that a template
  // the cluster cannot serve leaves no datastore or network behind.
  // 5. and 6. The devices the template names.
  auto pci = isValidRecipePCIDev(NewPciDevCtrl(ctx).GetClusterPciDevs(clusterID), infra.PCIDevs);
  if (!pci.ok) return {{}, utils::Refuse(500, 10113122, "PCI devices of recipe are not compatible with the infrastructure")};
  auto plt = isValidRecipePLTDev(ctx, NewPltDevCtrl(ctx).GetClusterPLTDevs(clusterID, ""), infra.PLTDevs);
  if (!plt.ok) return {{}, utils::Refuse(500, 10113294, "PLT devices of recipe are not compatible with the infrastructure")};

  // 7. Free cores, each entry on a node of its own, the nodes of fewest cores first.
  std::vector<uint32_t> cores;
  {
    auto [nodes, nerr] = db::GetNodesByCluster(h, clusterID);
    if (nerr && !nerr.IsNotFound()) log.Error(nerr);
    std::stable_sort(nodes.begin(), nodes.end(),
                     [](const db::Node& a, const db::Node& b) { return a.TotalCores < b.TotalCores; });
    auto& perNode = infra.ResourceGroup.NumberCoresPerNode;
    std::sort(perNode.begin(), perNode.end());
    std::set<uint32_t> taken;
    for (int64_t k : perNode) {
      bool served = false;
      for (const auto& n : nodes) {
        if (n.IsReserved || taken.count(n.ID)) continue;
        auto [free, ferr] = db::GetAvailableCoresByClusterIDAndNode(h, clusterID, n.ID);
        if (ferr && !ferr.IsNotFound()) {
          log.Error("Failed to get available cores: ", ferr);
          return {{}, utils::Refuse(500, 10113123, "Failed to get available Cores.")};
        }
        if (k <= 0 || static_cast<int64_t>(free.size()) < k) continue;
        for (int64_t i = 0; i < k; ++i) cores.push_back(free[static_cast<size_t>(i)].ID);
        taken.insert(n.ID);
        served = true;
        break;
      }
      if (!served) return {{}, utils::Refuse(500, 10113124, "Failed to reserve Cores.")};
    }
  }

  // 3. Datastores.
  auto [datastores, derr] = createDatastores(ctx, cluster, res, recipe);
  if (derr) {
    log.Error("Failed to create datastores: ", derr);
    return {{}, utils::Refuse(500, 10113118, "Failed to create Datastore. " + derr.Text())};
  }

  // 4. Networks: every cluster network that suits a template network, then the missing ones.
  std::vector<uint32_t> networks;
  auto addNetwork = [&](uint32_t id) {
    if (std::find(networks.begin(), networks.end(), id) == networks.end()) networks.push_back(id);
  };
  {
    auto [rows, nerr] = db::GetNetworksByClusterID(h, clusterID);
    if (nerr && !nerr.IsNotFound()) log.Error(nerr);
    auto served = SerializeNetworks(ctx, rows);
    for (const auto& n : served) {
      for (auto& t : infra.Networks) {
        if (!isCompatibleRecipeNetwork(cluster.Host, n, t)) continue;
        t.found = true;
        addNetwork(n.value("id", 0u));
      }
    }
  }
  auto netCtrl = NewNetworkCtrl(ctx);
  for (auto& t : infra.Networks) {
    if (t.found || t.IsPhysical) continue;
    if (t.HasDHCPServer && t.NATForwarding && t.DHCPServerIP.empty()) {
      return {{}, utils::Refuse(500, 10113119, "Failed to create network. DHCP IP is empty.")};
    }
    NetworkOpts o;
    o.Name = t.Name + "_" + utils::RandStringBytesRmndr(3);
    o.CIDR = t.CIDR;
    o.IPStart = t.StartIP;
    o.IPEnd = t.EndIP;
    o.Gateway = t.Gateway;
    o.IPRootNamespace = t.RoutableIP;
    o.NATForwarding = t.NATForwarding;
    o.DHCPType = t.HasDHCPServer ? "internal" : "static";
    if (t.HasDHCPServer && t.NATForwarding) o.DHCPServerIP = t.DHCPServerIP;
    auto [made, aerr] = netCtrl.AddClusterNetwork(clusterID, o);
    if (aerr) {
      log.Error("Failed to create network ", o.Name, ": ", aerr);
      return {{}, utils::Refuse(500, 10113120, "Failed to create Network. ")};
    }
    uint32_t id = made.value("id", 0u);
    if (recipe) {
      db::RecipeNetwork link;
      link.RecipeID = recipe->ID;
      link.NetworkID = id;
      if (auto lerr = link.Create(h)) log.Error(lerr);
    }
    t.found = true;
    addNetwork(id);
  }
  // Every template network needs one of the group's: a physical one that the cluster lacks is
  // not made, and two template networks served by one network do not stand in for it.
  for (const auto& t : infra.Networks) {
    if (!t.found) {
      log.Error("No network of the cluster serves the recipe network ", t.Name);
      return {{}, utils::Refuse(500, 10113121, "Failed to create all Networks. ")};
    }
  }

  // 8. The group's options.
  ResourceGroupOpts opts;
  const auto& tg = infra.ResourceGroup;
  if (recipe) {
    opts.Name = tg.Name + "_" + std::to_string(recipe->ID);
  } else {
    for (;;) {
      opts.Name = tg.Name + "_" + utils::RandStringBytesRmndr(3);
      auto [same, serr] = db::GetResourceGroupByName(h, clusterID, opts.Name);
      if (serr && !serr.IsNotFound()) log.Error(serr);
      if (same.empty()) break;
    }
  }
  opts.Description = "Recipe Resource group";
  opts.Cores = cores;
  opts.Datastores = datastores;
  opts.NetworkIDs = networks;
  for (auto id : pci.ids) opts.PCIDevIDs.push_back(id);
  for (auto id : plt.ids) opts.PLTDevIDs.push_back(id);
  opts.IsCPUPinningEnabled = tg.CPUPinning;
  if (tg.CPUOvercommit) opts.CPUOvercommit = tg.CPUOvercommitCores;
  opts.IsStorageLatencyOptimized = false;
  if (tg.FaultTolerance.IsEnabled) {
    opts.FT = {.IsEnabled = true, .Unit = "blade", .MaxFailures = 1,
               .AutomatedFailover = tg.FaultTolerance.AutomatedFailover};
  } else {
    opts.FT = {};
  }

  // 9. The group.
  auto [group, gerr] = NewResourceGroupCtrl(ctx).CreateResourceGroup(clusterID, opts);
  if (gerr) {
    log.Error("Failed to create the resource group on cluster port ", cluster.Port, ": ", gerr);
    return {{}, utils::Refuse(500, 10113125, "Failed to create Resource Group to Cluster.")};
  }
  return {group.value("id", 0u), {}};
}

}  // namespace models
