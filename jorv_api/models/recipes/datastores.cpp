// A template's resource group on one cluster: the cluster's datastores and networks that fit the
// template are reused, the missing ones are made, the devices the template names must be there,
// free cores are taken node by node, and the group is created through the resource group layer.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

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
#include "peer/cluster_locks.hpp"
#include "mycrypto/random.hpp"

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
  return errors::NewError(10113117, "Insufficient disk space is available to create " + name +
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
namespace {

// Every datastore of the cluster, smallest space first.
std::vector<datastore> clusterDatastores(app::Context& ctx, uint32_t clusterID) {
  std::vector<datastore> candidates;
  for (const auto& d : NewDatastoreCtrl(ctx).GetClusterDatastores(clusterID)) {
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
  return candidates;
}

// The template's datastores, those of fewer nodes first.
void orderTemplateDatastores(std::vector<TemplateDatastore>& wanted) {
  for (auto& t : wanted) std::sort(t.NumberDisksPerNode.begin(), t.NumberDisksPerNode.end());
  std::stable_sort(wanted.begin(), wanted.end(), [](const TemplateDatastore& a, const TemplateDatastore& b) {
    return a.NumberDisksPerNode.size() < b.NumberDisksPerNode.size();
  });
}

// The existing datastores that serve template datastores: marked reserved on both sides, their
// IDs added to ids.
void matchExistingDatastores(app::Context& ctx, RecipeResources& res, std::vector<datastore>& candidates,
                             std::vector<uint32_t>& ids) {
  for (auto& t : res.Infrastructure.Datastores) {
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
      ctx.Log().Info("Datastore ", c.name, " serves the recipe datastore ", t.Name);
      break;
    }
  }
}

// The free disks of the cluster, node by node in the order the cluster lists them.
std::vector<Availabledisk> freeDisks(app::Context& ctx, uint32_t clusterID) {
  std::map<std::string, Availabledisk> byNode;
  std::vector<std::string> order;
  for (const auto& disk : NewDiskCtrl(ctx).GetClusterDisks(clusterID, false)) {
    if (disk.DatastoreID) continue;
    if (!byNode.count(disk.ZKGroupID)) {
      order.push_back(disk.ZKGroupID);
      byNode[disk.ZKGroupID].Node = disk.ZKGroupID;
    }
    byNode[disk.ZKGroupID].Storage.push_back({.StorageID = disk.ID, .FreeSize = disk.TotalMB - disk.UsedMB});
  }
  std::vector<Availabledisk> free;
  for (const auto& n : order) free.push_back(byNode[n]);
  return free;
}

// The template datastores no existing one serves, made from free disks (and linked to the
// recipe row when there is one); their IDs added to ids.
base::Error makeMissingDatastores(app::Context& ctx, const db::Cluster& cluster, RecipeResources& res,
                                  db::Recipe* recipe, std::vector<uint32_t>& ids) {
  std::vector<TemplateDatastore*> missing;
  std::vector<int64_t> needs;
  for (auto& t : res.Infrastructure.Datastores) {
    if (t.Reserved) continue;
    missing.push_back(&t);
    needs.push_back(diskNeedMB(res, t.Name));
  }
  if (missing.empty()) return {};
  auto [opts, ferr] = FindDisksForDS(missing, freeDisks(ctx, cluster.ID), needs);
  if (ferr) return ferr;
  auto dsCtrl = NewDatastoreCtrl(ctx);
  for (const auto& o : opts) {
    auto [made, aerr] = dsCtrl.AddClusterDatastore(cluster.ID, o);
    if (aerr) {
      ctx.Log().Error("Failed to create datastore ", o.Name, ": ", aerr);
      return aerr;
    }
    if (recipe) {
      db::RecipeDatastore link;
      link.RecipeID = recipe->ID;
      link.DatastoreID = made.ID;
      if (auto lerr = link.Create(ctx.DB())) ctx.Log().Error(lerr);
    }
    ids.push_back(made.ID);
  }
  return {};
}

}  // namespace

base::Result<std::vector<uint32_t>> createDatastores(app::Context& ctx, const db::Cluster& cluster,
                                                     RecipeResources& res, db::Recipe* recipe) {
  std::vector<datastore> candidates = clusterDatastores(ctx, cluster.ID);
  orderTemplateDatastores(res.Infrastructure.Datastores);
  std::vector<uint32_t> ids;
  matchExistingDatastores(ctx, res, candidates, ids);
  if (auto err = makeMissingDatastores(ctx, cluster, res, recipe, ids)) return {{}, err};
  // A datastore that may only be matched and was not.
  if (ids.size() < res.Infrastructure.Datastores.size()) {
    return {{}, errors::NewError(10113285, "Failed to create all requested datastores. Not enough disks.")};
  }
  return {std::move(ids), {}};
}

namespace {

// The creation of a template's resource group on one cluster, as a sequence of named steps over
// the state they share. A step's error, which carries the status to answer with, ends it.
class groupCreation {
 public:
  groupCreation(app::Context& ctx, uint32_t clusterID, RecipeResources& res, db::Recipe* recipe,
                uint32_t templateID, const std::string& role)
      : ctx_(ctx), log_(ctx.Log()), h_(ctx.DB()), clusterID_(clusterID), res_(res), infra_(res.Infrastructure),
        recipe_(recipe), templateID_(templateID), role_(role) {}

  base::Result<uint32_t> Run() {
    // Devices and cores are chosen before anything is made on the cluster, so that a template
    // the cluster cannot serve leaves no datastore or network behind.
    using Step = base::Error (groupCreation::*)();
    static constexpr Step steps[] = {
        &groupCreation::readCluster,     &groupCreation::checkRight,      &groupCreation::lockGroups,
        &groupCreation::chooseDevices,   &groupCreation::chooseCores,     &groupCreation::gatherDatastores,
        &groupCreation::gatherNetworks,  &groupCreation::makeNetworks,    &groupCreation::checkNetworks,
        &groupCreation::writeOptions,    &groupCreation::createGroup,
    };
    for (Step s : steps) {
      if (auto err = (this->*s)()) return {{}, err};
    }
    return {groupID_, {}};
  }

 private:
  base::Error readCluster();
  base::Error checkRight();
  base::Error lockGroups();
  base::Error chooseDevices();
  base::Error chooseCores();
  base::Error gatherDatastores();
  base::Error gatherNetworks();
  base::Error makeNetworks();
  base::Error checkNetworks();
  base::Error writeOptions();
  base::Error createGroup();

  void addNetwork(uint32_t id) {
    if (std::find(networks_.begin(), networks_.end(), id) == networks_.end()) networks_.push_back(id);
  }

  app::Context& ctx_;
  const uxlog::RequestLog& log_;
  db::Handle& h_;
  const uint32_t clusterID_;
  RecipeResources& res_;
  RecipeInfrastructure& infra_;
  db::Recipe* const recipe_;
  const uint32_t templateID_;
  const std::string& role_;

  db::Cluster cluster_;
  // Held from the choice of devices and cores until the group is made (peer/cluster_locks.hpp).
  std::unique_lock<std::mutex> held_;
  DeviceChoice pci_, plt_;
  std::vector<uint32_t> cores_;
  std::vector<uint32_t> datastores_;
  std::vector<uint32_t> networks_;
  ResourceGroupOpts opts_;
  uint32_t groupID_ = 0;
};

base::Error groupCreation::readCluster() {
  auto [cluster, cerr] = db::GetCluster(h_, clusterID_);
  if (cerr) {
    log_.Error("Cluster not found: ", cerr);
    return errors::Refuse(500, 10113117, "Cluster not found.");
  }
  cluster_ = std::move(cluster);
  return {};
}

// The role's right to run the template.
base::Error groupCreation::checkRight() {
  auto [perm, perr] = db::GetRecipeTemplatePermissionByTemplateIDAndRole(h_, templateID_, role_);
  if (perr || !perm.Exec) {
    log_.Error("Role ", role_, " may not execute recipe template ", templateID_);
    return errors::Refuse(403, 10113173, "You are not allowed to access Recipe Template for execute.");
  }
  return {};
}

base::Error groupCreation::lockGroups() {
  held_ = std::unique_lock<std::mutex>(peer::RecipeGroupMutex(clusterID_));
  return {};
}

// The devices the template names.
base::Error groupCreation::chooseDevices() {
  pci_ = isValidRecipePCIDev(NewPciDevCtrl(ctx_).GetClusterPciDevs(clusterID_), infra_.PCIDevs);
  if (!pci_.ok) return errors::Refuse(500, 10113122, "PCI devices of recipe are not compatible with the infrastructure");
  plt_ = isValidRecipePLTDev(ctx_, NewPltDevCtrl(ctx_).GetClusterPLTDevs(clusterID_, ""), infra_.PLTDevs);
  if (!plt_.ok) return errors::Refuse(500, 10113294, "PLT devices of recipe are not compatible with the infrastructure");
  return {};
}

// Free cores, each entry on a node of its own, the nodes of fewest cores first.
base::Error groupCreation::chooseCores() {
  auto [nodes, nerr] = db::GetNodesByCluster(h_, clusterID_);
  if (nerr && !nerr.IsNotFound()) log_.Error(nerr);
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const db::Node& a, const db::Node& b) { return a.TotalCores < b.TotalCores; });
  auto& perNode = infra_.ResourceGroup.NumberCoresPerNode;
  std::sort(perNode.begin(), perNode.end());
  std::set<uint32_t> taken;
  for (int64_t k : perNode) {
    bool served = false;
    for (const auto& n : nodes) {
      if (n.IsReserved || taken.count(n.ID)) continue;
      auto [free, ferr] = db::GetAvailableCoresByClusterIDAndNode(h_, clusterID_, n.ID);
      if (ferr && !ferr.IsNotFound()) {
        log_.Error("Failed to get available cores: ", ferr);
        return errors::Refuse(500, 10113123, "Failed to get available Cores.");
      }
      if (k <= 0 || static_cast<int64_t>(free.size()) < k) continue;
      for (int64_t i = 0; i < k; ++i) cores_.push_back(free[static_cast<size_t>(i)].ID);
      taken.insert(n.ID);
      served = true;
      break;
    }
    if (!served) return errors::Refuse(500, 10113124, "Failed to reserve Cores.");
  }
  return {};
}

base::Error groupCreation::gatherDatastores() {
  auto [datastores, derr] = createDatastores(ctx_, cluster_, res_, recipe_);
  if (derr) {
    log_.Error("Failed to create datastores: ", derr);
    return errors::Refuse(500, 10113118, "Failed to create Datastore. " + derr.Text());
  }
  datastores_ = std::move(datastores);
  return {};
}

// Every cluster network that suits a template network.
base::Error groupCreation::gatherNetworks() {
  auto [rows, nerr] = db::GetNetworksByClusterID(h_, clusterID_);
  if (nerr && !nerr.IsNotFound()) log_.Error(nerr);
  auto served = SerializeNetworks(ctx_, rows);
  for (const auto& n : served) {
    for (auto& t : infra_.Networks) {
      if (!isCompatibleRecipeNetwork(cluster_.Host, n, t)) continue;
      t.found = true;
      addNetwork(n.value("id", 0u));
    }
  }
  return {};
}

// The template networks no cluster network suits, made (and linked to the recipe row when
// there is one); a physical one is never made.
base::Error groupCreation::makeNetworks() {
  auto netCtrl = NewNetworkCtrl(ctx_);
  for (auto& t : infra_.Networks) {
    if (t.found || t.IsPhysical) continue;
    if (t.HasDHCPServer && t.NATForwarding && t.DHCPServerIP.empty()) {
      return errors::Refuse(500, 10113119, "Failed to create network. DHCP IP is empty.");
    }
    NetworkOpts o;
    o.Name = t.Name + "_" + mycrypto::RandStringBytesRmndr(3);
    o.CIDR = t.CIDR;
    o.IPStart = t.StartIP;
    o.IPEnd = t.EndIP;
    o.Gateway = t.Gateway;
    o.IPRootNamespace = t.RoutableIP;
    o.NATForwarding = t.NATForwarding;
    o.DHCPType = t.HasDHCPServer ? "internal" : "static";
    if (t.HasDHCPServer && t.NATForwarding) o.DHCPServerIP = t.DHCPServerIP;
    auto [made, aerr] = netCtrl.AddClusterNetwork(clusterID_, o);
    if (aerr) {
      log_.Error("Failed to create network ", o.Name, ": ", aerr);
      return errors::Refuse(500, 10113120, "Failed to create Network. ");
    }
    uint32_t id = made.value("id", 0u);
    if (recipe_) {
      db::RecipeNetwork link;
      link.RecipeID = recipe_->ID;
      link.NetworkID = id;
      if (auto lerr = link.Create(h_)) log_.Error(lerr);
    }
    t.found = true;
    addNetwork(id);
  }
  return {};
}

// Every template network needs one of the group's: a physical one that the cluster lacks is not
// made, and two template networks served by one network do not stand in for it.
base::Error groupCreation::checkNetworks() {
  for (const auto& t : infra_.Networks) {
    if (!t.found) {
      log_.Error("No network of the cluster serves the recipe network ", t.Name);
      return errors::Refuse(500, 10113121, "Failed to create all Networks. ");
    }
  }
  return {};
}

base::Error groupCreation::writeOptions() {
  const auto& tg = infra_.ResourceGroup;
  if (recipe_) {
    opts_.Name = tg.Name + "_" + std::to_string(recipe_->ID);
  } else {
    for (;;) {
      opts_.Name = tg.Name + "_" + mycrypto::RandStringBytesRmndr(3);
      auto [same, serr] = db::GetResourceGroupByName(h_, clusterID_, opts_.Name);
      if (serr && !serr.IsNotFound()) log_.Error(serr);
      if (same.empty()) break;
    }
  }
  opts_.Description = "Recipe Resource group";
  opts_.Cores = cores_;
  opts_.Datastores = datastores_;
  opts_.NetworkIDs = networks_;
  for (auto id : pci_.ids) opts_.PCIDevIDs.push_back(id);
  for (auto id : plt_.ids) opts_.PLTDevIDs.push_back(id);
  opts_.IsCPUPinningEnabled = tg.CPUPinning;
  if (tg.CPUOvercommit) opts_.CPUOvercommit = tg.CPUOvercommitCores;
  opts_.IsStorageLatencyOptimized = false;
  if (tg.FaultTolerance.IsEnabled) {
    opts_.FT = {.IsEnabled = true, .Unit = "blade", .MaxFailures = 1,
                .AutomatedFailover = tg.FaultTolerance.AutomatedFailover};
  } else {
    opts_.FT = {};
  }
  return {};
}

base::Error groupCreation::createGroup() {
  auto [group, gerr] = NewResourceGroupCtrl(ctx_).CreateResourceGroup(clusterID_, opts_);
  if (gerr) {
    log_.Error("Failed to create the resource group on cluster port ", cluster_.Port, ": ", gerr);
    return errors::Refuse(500, 10113125, "Failed to create Resource Group to Cluster.");
  }
  groupID_ = group.value("id", 0u);
  return {};
}

}  // namespace

base::Result<uint32_t> CreateResourceGroup(app::Context& ctx, uint32_t clusterID, RecipeResources& res,
                                           db::Recipe* recipe, uint32_t templateID, const std::string& role) {
  return groupCreation(ctx, clusterID, res, recipe, templateID, role).Run();
}

}  // namespace models
