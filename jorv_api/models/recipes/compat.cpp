// Where a template can go: for every enabled cluster the role can see, whether its nodes can
// host the template and whether a new group for it fits; for every group the role may use
// there, whether the template fits it and why not. Only reads.
#include <algorithm>

#include "db/accounts/role.hpp"
#include "db/clusters/core.hpp"
#include "db/providers/provider.hpp"
#include "db/templates/recipe_template.hpp"
#include "db/templates/recipe_template_permission.hpp"
#include "json/jsonfields.hpp"
#include "models/clusters/cores.hpp"
#include "models/recipes/recipe_infrastructure.hpp"
#include "models/recipes/served_json.hpp"
#include "models/resource_groups/resource_groups.hpp"
#include "models/templates/templates.hpp"

namespace models {

namespace {

using OJson = nlohmann::ordered_json;
using served::flag;
using served::list;
using served::number;
using served::object;

// Every kind of device the template names must be found on the cluster: a template that needs
// both PCI and platform devices cannot run where only one kind is.
bool devicesPresent(app::Context& ctx, const std::vector<PCIDev>& pcis, const std::vector<PltDev>& plts,
                    const RecipeInfrastructure& infra) {
  // Either list may be empty, and then that kind passes without a look at the cluster. Only the ok
  // flag is used here; the device IDs the check picks are dropped.
  if (!infra.PCIDevs.empty() && !isValidRecipePCIDev(pcis, infra.PCIDevs).ok) return false;
  if (!infra.PLTDevs.empty() && !isValidRecipePLTDev(ctx, plts, infra.PLTDevs).ok) return false;
  return true;
}

struct nodeSize {
  int64_t cores = 0;
  int64_t memory = 0;
};

// Gives total capacity when the field names are null and what is left when they are set: 32
// total_cores with 20 used_cores yields 12. The result keeps the order of the nodes. Input that is
// not an array yields an empty list, so a template that names nodes then finds none.
std::vector<nodeSize> sizesOf(const OJson& nodes, const char* usedCores, const char* usedMemory) {
  std::vector<nodeSize> out;
  if (!nodes.is_array()) return out;
  for (const auto& n : nodes) {
    out.push_back({number(n, "total_cores") - (usedCores ? number(n, usedCores) : 0),
                   number(n, "total_memory") - (usedMemory ? number(n, usedMemory) : 0)});
  }
  return out;
}

template <class T>
std::vector<T> decodeList(const OJson& rg, const char* key) {
  std::vector<T> out;
  auto it = rg.find(key);
  if (it == rg.end() || !it->is_array()) return out;
  std::string why;
  // The text round trip turns the ordered JSON into the plain nlohmann::json handed to the
  // decoder. A failed decode empties the list, so callers never work with half of it; to them it
  // looks the same as a missing key.
  if (!json::detail::DecodeValue(nlohmann::json::parse(it->dump()), key, out, &why)) out.clear();
  return out;
}

}  // namespace

// Tests the size of the nodes as if nothing ran on them, since sizesOf gets no usage fields. Each
// template node must get a cluster node of its own. Both lists are walked from small to large, so
// that a small request does not use up a large node that a later one needs.
bool checkIfClusterCompatible(app::Context& ctx, const OJson& nodes, const std::vector<PCIDev>& pcis,
                              const std::vector<PltDev>& plts, const RecipeInfrastructure& infra) {
  // A template without nodes passes here before its devices are considered; checkIfCanCreateRG
  // does the same.
  if (infra.Nodes.empty()) return true;
  auto have = sizesOf(nodes, nullptr, nullptr);
  // One core weighs as much as 2000 units of memory. A node with 16 cores and 8000 memory weighs
  // 40000 and comes before one with 8 cores and 32000 memory, which weighs 48000. The template
  // nodes below must be sorted by the same weight for the small-to-large walk to hold.
  std::stable_sort(have.begin(), have.end(), [](const nodeSize& a, const nodeSize& b) {
    return a.cores * 2000 + a.memory < b.cores * 2000 + b.memory;
  });
  auto want = infra.Nodes;
  std::stable_sort(want.begin(), want.end(), [](const TemplateNode& a, const TemplateNode& b) {
    return a.MinCores * 2000 + a.MinMemory < b.MinCores * 2000 + b.MinMemory;
  });
  // Devices belong to the cluster and not to a node, so one check serves the whole loop. When it
  // fails, the inner loop never runs and the first template node ends the search with false.
  const bool devices = devicesPresent(ctx, pcis, plts, infra);
  std::vector<bool> taken(have.size(), false);
  for (const auto& w : want) {
    bool found = false;
    for (size_t i = 0; i < have.size() && devices; ++i) {
      // The weight only sets the order. Cores and memory are still compared one by one, because a
      // node heavy in memory can be short of cores.
      if (taken[i] || have[i].cores < static_cast<int64_t>(w.MinCores) ||
          have[i].memory < static_cast<int64_t>(w.MinMemory)) {
        continue;
      }
      taken[i] = true;
      found = true;
      break;
    }
    if (!found) return false;
  }
  return true;
}

// Unlike checkIfClusterCompatible, this looks at what is free now and marks no node as taken, so
// one node may answer for several template nodes. clusterEntries calls it only after the other
// test has found separate nodes by total size.
bool checkIfCanCreateRG(app::Context& ctx, const std::vector<PCIDev>& pcis, const std::vector<PltDev>& plts,
                        const Cluster& cluster, const RecipeInfrastructure& infra) {
  if (infra.Nodes.empty()) return true;
  if (!devicesPresent(ctx, pcis, plts, infra)) return false;
  auto free = sizesOf(cluster.Nodes, "used_cores", "committed_memory");
  for (const auto& w : infra.Nodes) {
    bool found = std::any_of(free.begin(), free.end(), [&](const nodeSize& n) {
      return n.cores >= static_cast<int64_t>(w.MinCores) && n.memory >= static_cast<int64_t>(w.MinMemory);
    });
    if (!found) return false;
  }
  return true;
}

// A cluster or group network is not used up by a match and may serve several template networks.
// Anything but an array counts as no networks, which passes only when the template wants none.
bool isCompatibleRecipeNetworks(const OJson& networks, const std::vector<TemplateNetwork>& want,
                                const std::string& hostKind) {
  for (const auto& t : want) {
    bool found = false;
    if (networks.is_array()) {
      for (const auto& n : networks) {
        if (isCompatibleRecipeNetwork(hostKind, n, t)) {
          found = true;
          break;
        }
      }
    }
    if (!found) return false;
  }
  return true;
}

// Runs every check even after one has failed, so the caller gets all the reasons in one text. The
// group is valid exactly when that text stays empty; a new check therefore only has to append its
// reason.
std::pair<bool, std::string> isValidRecipeResourceGroup(app::Context& ctx, const OJson& rg, int64_t totalCores,
                                                        const std::string& hostKind,
                                                        const RecipeInfrastructure& infra) {
  auto& h = ctx.DB();
  const auto& tg = infra.ResourceGroup;
  std::string reasons;
  // Only the sum counts: a template asking for 4 and 4 cores needs real_cores of at least 8,
  // however the group spreads them over nodes.
  if (number(rg, "real_cores") < totalCores) reasons += "Cores are not compatible. ";

  // The excluded cores, by the number their controller IDs carry; an ID without one excludes
  // nothing.
  if (!tg.ExcludeCoresPerNode.empty()) {
    // Numbers are compared instead of row IDs, so excluding a core numbered 3 rules out a group
    // that holds any core numbered 3, even if it is a different row. IDs of zero or below and
    // cores that cannot be read add nothing.
    std::vector<int64_t> excluded;
    for (int64_t id : tg.ExcludeCoresPerNode) {
      if (id <= 0) continue;
      auto [core, err] = db::GetCore(h, static_cast<uint32_t>(id));
      if (err) continue;
      if (auto n = CoreNumberOf(core.QuenlorID)) excluded.push_back(*n);
    }
    auto [groupCores, gerr] = db::GetCoresByResourceGroupID(h, static_cast<uint32_t>(number(rg, "id")));
    bool hit = false;
    if (!gerr) {
      for (const auto& c : groupCores) {
        auto n = CoreNumberOf(c.QuenlorID);
        if (n && std::find(excluded.begin(), excluded.end(), *n) != excluded.end()) hit = true;
      }
    }
    if (hit) reasons += "Can not find all requested cores. ";
  }

  // Must be equal both ways: a group with pinning is also refused when the template does not ask
  // for it.
  if (flag(rg, "is_cpu_pinning_enabled") != tg.CPUPinning) reasons += "CPU pinning is different. ";
  // The group's overcommit matters only when the template turns overcommit on and gives a value.
  if (tg.CPUOvercommit && tg.CPUOvercommitCores && *tg.CPUOvercommitCores != number(rg, "cpu_overcommit")) {
    reasons += "Overcommit is different. ";
  }
  const auto& ft = object(rg, "fault_tolerance");
  if (flag(ft, "is_enabled") != tg.FaultTolerance.IsEnabled) reasons += "Fault Tolerance is different. ";
  // Compared only for a group with fault tolerance on. A template that leaves failover unset
  // counts as false, so a group with automated failover then differs.
  if (flag(ft, "is_enabled") && flag(ft, "automated_failover") != tg.FaultTolerance.AutomatedFailover.value_or(false)) {
    reasons += "Fault Tolerance Automated Failover is different. ";
  }
  size_t datastores = list(rg, "datastores").size();
  if (datastores < infra.Datastores.size()) reasons += "Datastores are not compatible. ";
  // Static, so that the reference passed below has an array to bind to when the group has no
  // networks key.
  static const OJson kNoList = OJson::array();
  auto nit = rg.find("networks");
  if (!isCompatibleRecipeNetworks(nit != rg.end() ? *nit : kNoList, infra.Networks, hostKind)) {
    reasons += "Networks are not compatible. ";
  }
  if (!isValidRecipePCIDev(decodeList<PCIDev>(rg, "pcidevs"), infra.PCIDevs).ok) {
    reasons += "PCI devices are not compatible. ";
  }
  return {reasons.empty(), reasons};
}

namespace {

// The template, the role's Read right on it and its resources file.
base::Result<RecipeResources> readTemplateResources(app::Context& ctx, uint32_t templateID, const std::string& role) {
  const auto& log = ctx.Log();
  auto& h = ctx.DB();
  auto [t, terr] = db::GetRecipeTemplate(h, templateID);
  // A failed read is kept apart from a missing row: the first answers 500, the second 404. The
  // permission read below makes the same split, with 403 for a missing row or one without Read.
  if (db::ReadFailed(terr)) return {{}, terr.WithStatus(500)};
  if (terr) {
    log.Error("Recipe template ", templateID, " not found: ", terr);
    return {{}, errors::Refuse(404, 10113116, "Recipe not found.")};
  }
  auto [perm, perr] = db::GetRecipeTemplatePermissionByTemplateIDAndRole(h, templateID, role);
  if (db::ReadFailed(perr)) return {{}, perr.WithStatus(500)};
  if (perr || !perm.Read) return {{}, errors::Refuse(403, 10113172, "You are not allowed to access Recipe Template for view.")};
  auto recipes = NewRecipeCtrl(ctx);
  auto [dir, derr] = recipes.templateFolder(t);
  if (derr) {
    log.Error("Recipe template repository not found: ", derr);
    return {{}, errors::Refuse(500, 10113190, "Recipe template repository not found.")};
  }
  auto [file, ferr] = recipes.getResourcesFromFile(dir + "/metadata/" + t.Prefix + ".json");
  if (ferr) {
    log.Error("Failed to open resources file: ", ferr);
    return {{}, errors::Refuse(500, 10113244, "Failed to open resources file.")};
  }
  auto [res, rerr] = ParseRecipeResources(OJson::parse(file.dump()));
  if (rerr) {
    log.Error("Failed to parse resources file: ", rerr);
    return {{}, errors::Refuse(500, 10113244, "Failed to open resources file.")};
  }
  return {std::move(res), {}};
}

// One cluster of the answer with the devices it was tested with.
struct clusterEntry {
  OJson record;
  std::vector<PCIDev> pcis;
  std::vector<PltDev> plts;
};

// The clusters the role can see, each with the node test and the new-group test.
base::Result<std::vector<clusterEntry>> clusterEntries(app::Context& ctx, const std::string& role,
                                                       const RecipeInfrastructure& infra) {
  auto [list, lerr] = NewClusterCtrl(ctx).GetClusters(role, std::nullopt, true, true);
  if (lerr) return {{}, lerr};
  std::vector<clusterEntry> entries;
  auto pciCtrl = NewPciDevCtrl(ctx);
  auto pltCtrl = NewPltDevCtrl(ctx);
  for (const auto& cl : list) {
    clusterEntry e{.record = OJson::object(), .pcis = pciCtrl.GetClusterPciDevs(cl.ID),
                   .plts = pltCtrl.GetClusterPLTDevs(cl.ID, "")};
    // The order matters for cost and meaning: free space is looked at only once the cluster's
    // total size is known to suffice.
    bool canCreate = checkIfClusterCompatible(ctx, cl.Nodes, e.pcis, e.plts, infra) &&
                     checkIfCanCreateRG(ctx, e.pcis, e.plts, cl, infra);
    // Both flags start equal. addGroups later fills status and resource_groups, may raise
    // has_enough_resources for a fitting group, and clears both flags on a cluster that is not
    // enabled.
    e.record = OJson{{"id", cl.ID},           {"name", cl.Name},  {"can_create_rg", canCreate},
                     {"has_enough_resources", canCreate}, {"status", ""}, {"resource_groups", nullptr}};
    entries.push_back(std::move(e));
  }
  return {std::move(entries), {}};
}

// The groups of one cluster, each with whether the template fits it and why not. A cluster or
// its groups gone since the list was read leave the entry as it is; a read that failed is the
// error (status 500).
base::Error addGroups(app::Context& ctx, ResourceGroupCtrl& rgCtrl, const std::string& role,
                      const RecipeResources& res, int64_t totalCores, clusterEntry& e) {
  const auto& infra = res.Infrastructure;
  uint32_t id = e.record["id"].get<uint32_t>();
  auto [cl, cerr] = NewClusterCtrl(ctx).GetCluster(id);
  if (cerr.Status() == 500) return cerr;
  if (cerr) return {};
  auto [groups, gerr] = rgCtrl.GetResourceGroupsFromCluster(id, role);
  e.record["status"] = cl.Status;
  // The error of the group read is looked at only after this test, so a cluster that is not
  // enabled cannot fail the whole answer through its groups. Its resource_groups stays null.
  if (db::ParseClusterStatus(cl.Status) != db::ClusterStatus::Enabled) {
    e.record["can_create_rg"] = false;
    e.record["has_enough_resources"] = false;
    return {};
  }
  if (gerr.Status() == 500) return gerr;
  if (gerr) {
    ctx.Log().Error(gerr);
    return {};
  }
  OJson served = OJson::array();
  for (auto& g : groups) {
    auto [valid, reasons] = isValidRecipeResourceGroup(ctx, g, totalCores, cl.Host, infra);
    bool compatible = false;
    if (valid) {
      // Reached only by groups that passed the first checks, so reasons is empty here and the
      // placement error becomes the whole explanation.
      auto [placed, perr2] = verifyConfiguration(ctx, g.value("id", 0u), role, id, cl, res);
      if (perr2) {
        reasons = perr2.Text();
      } else {
        compatible = true;
        // One fitting group is enough, even where no new group can be made; can_create_rg keeps
        // its value.
        e.record["has_enough_resources"] = true;
      }
    }
    g["is_compatible"] = compatible;
    g["reason_not_compatible"] = reasons;
    served.push_back(std::move(g));
  }
  if (!served.empty()) e.record["resource_groups"] = std::move(served);
  return {};
}

}  // namespace

base::Result<OJson> GetCompatibleAssets(app::Context& ctx, uint32_t templateID, const std::string& role) {
  auto [res, rerr] = readTemplateResources(ctx, templateID, role);
  if (rerr) return {{}, rerr};
  const auto& infra = res.Infrastructure;

  // A new cluster on AWS.
  bool canCreateCluster = false;
  // A provider that is not found only leaves canCreateCluster false; a failed read ends the
  // request.
  auto [p, pe] = db::GetProvider(ctx.DB(), infra.ExecutionProviderID);
  if (db::ReadFailed(pe)) return {{}, pe.WithStatus(500)};
  if (!pe) {
    canCreateCluster = p.ModeOf() == db::ProviderMode::Execution && db::IsAdminRole(role) && infra.ClusterType == "aws";
  }

  auto [entries, eerr] = clusterEntries(ctx, role, infra);
  if (eerr) return {{}, eerr};
  // Summed once for all groups: 4, 4 and 2 cores per node give 10.
  int64_t totalCores = 0;
  for (auto n : infra.ResourceGroup.NumberCoresPerNode) totalCores += n;
  // One reader for every cluster's groups: it remembers a controller it could not reach.
  auto rgCtrl = NewResourceGroupCtrl(ctx);
  // Entries are completed in place, and the first error drops the whole answer, including clusters
  // already done.
  for (auto& e : entries) {
    if (base::Error err = addGroups(ctx, rgCtrl, role, res, totalCores, e)) return {{}, err};
  }

  OJson out = OJson::object();
  if (entries.empty()) {
    out["clusters"] = nullptr;
  } else {
    out["clusters"] = OJson::array();
    // Only the record is moved into the answer; the device lists served the tests and stay behind.
    for (auto& e : entries) out["clusters"].push_back(std::move(e.record));
  }
  out["can_create_cluster"] = canCreateCluster;
  return {std::move(out), {}};
}

}  // namespace models
