/*
 * Serves resource groups from the database, changes them through their cluster's controller, and
 * mirrors the controller's records back into rows, links and device marks. Reads made for a caller
 * first check the role on the group; those that serve whole groups also need an enabled cluster.
 * Changes translate row IDs into controller IDs before sending. Create and edit then store the
 * controller's answer through FillRG and RGMembersToDB, the same two steps the pull runs, and all
 * three hold one process-wide lock across request and write. Delete and member changes write no
 * rows here. When parts_ is set, prefetched rows, clusters and cluster parts are reused between
 * groups.
 */
#include "models/resource_groups/resource_groups.hpp"

#include <memory>
#include <set>

#include "peer/aws/ec2_views.hpp"
#include "models/clusters/clusters.hpp"
#include "peer/controller_call.hpp"
#include "models/clusters/cores.hpp"
#include "models/storage/datastores.hpp"
#include "models/storage/flavors.hpp"
#include "models/clusters/info.hpp"
#include "models/clusters/nodes.hpp"
#include "db/accounts/permissions.hpp"
#include "db/resource_groups/resource_group_datastore.hpp"
#include "db/resource_groups/resource_group_network.hpp"
#include "db/accounts/role.hpp"
#include "models/resource_groups/group_serving.hpp"
#include "models/resource_groups/networks.hpp"
#include "models/resource_groups/pci_devs.hpp"
#include "models/accounts/permissions.hpp"
#include "models/resource_groups/plt_devs.hpp"
#include "json/jsonfields.hpp"

namespace models {

namespace {

constexpr const char* kNotAllowed = "You are not allowed to access the Resource Group and its resources.";


// Goes through text so that the record's own field names and order decide the JSON. The parse
// throws on malformed text, so AppendValue has to write one complete JSON value for the record or
// list.
template <class R>
OJson AsJson(const R& rec) {
  std::string text;
  json::detail::AppendValue(text, rec);
  return OJson::parse(text);
}

}  // namespace

// A function-local static is built once, on first use, even with several threads arriving
// together. The mutex is not recursive: create, edit and the pull each take it, so none of them
// may call another while holding it.
std::mutex& AddRGtoDBMx() {
  static std::mutex mu;
  return mu;
}

// ---- the access check ----

bool ResourceGroupCtrl::HasPermissionAtRG(std::string_view role, uint32_t rgID) {
  // The models:: qualifier is needed. Without it the name would find this member again, the string
  // would convert back to a string_view, and the call would recurse without end.
  return models::HasPermissionAtRG(std::string(role), rgID);
}

// ---- the served group ----

namespace {
// Two overloads let the one dealing lambda in PrefetchGroups read the group column whether it is
// plain or nullable. A null becomes 0, the value UpdateRGtoDB takes for a group that has no row
// yet, so such a row finds no group to go to.
uint32_t GroupOf(uint32_t id) { return id; }
uint32_t GroupOf(const std::optional<uint32_t>& id) { return id.value_or(0); }
}  // namespace

// Loads the rows of many groups with six queries in total, where separate reads would repeat them
// per group; for IDs 4 and 9 each query gets two placeholders and the same two arguments. It is
// all or nothing: the shared map is touched after the reads have succeeded, so on a failure
// readers go back to querying group by group. An ID with no row gets no entry and is queried the
// same way.
void ResourceGroupCtrl::PrefetchGroups(const std::vector<uint32_t>& rgIDs) {
  if (!parts_ || rgIDs.empty()) return;
  auto& h = ctx_.DB();
  const std::string marks = sql::Placeholders(rgIDs.size());
  const std::vector<sql::Value> args(rgIDs.begin(), rgIDs.end());
  const std::string ofGroups = "`resource_group_id` IN (" + marks + ")";
  std::vector<db::ResourceGroup> rows;
  std::vector<db::Core> cores;
  std::vector<db::ResourceGroupDatastore> datastores;
  std::vector<db::PltDev> plts;
  std::vector<db::PciDev> pcis;
  std::vector<db::ResourceGroupNetwork> networks;
  // The braces run all six queries, in order, before the loop looks at the first error. An early
  // failure therefore does not spare the later queries; it decides which error is logged.
  for (base::Error e : {sql::Find(h, rows, "`id` IN (" + marks + ")", "`id`", args),
                       sql::Find(h, networks, ofGroups, "`id`", args),
                       sql::Find(h, cores, ofGroups, "`id`", args), sql::Find(h, datastores, ofGroups, "`id`", args),
                       sql::Find(h, plts, ofGroups, "`id`", args), sql::Find(h, pcis, ofGroups, "`id`", args)}) {
    if (e) {
      ctx_.Log().Error(db::wrapDBErr(e, "Could not read resource groups"));
      return;
    }
  }
  std::map<uint32_t, GroupRows> got;
  // Reading r.ID beside the move is sound: std::move is just a cast, and the row is moved from in
  // the assignment, after the key has been used.
  for (auto& r : rows) got[r.ID].row = std::move(r);
  // The second argument is a pointer to one of the GroupRows lists, so one lambda fills four of
  // them. Rows keep the order of their query, by ID, and a row whose group was not loaded is
  // dropped.
  auto deal = [&](auto& list, auto member) {
    for (auto& x : list) {
      const uint32_t rg = GroupOf(x.ResourceGroupID);
      if (auto it = got.find(rg); it != got.end()) (it->second.*member).push_back(std::move(x));
    }
  };
  deal(cores, &GroupRows::cores);
  deal(datastores, &GroupRows::datastores);
  deal(plts, &GroupRows::plts);
  deal(pcis, &GroupRows::pcis);
  // Links are counted, not kept. A count of 0 lets the readers skip the network query; any other
  // count still makes them read the networks from the database.
  for (const auto& l : networks) {
    if (auto it = got.find(l.ResourceGroupID); it != got.end()) ++it->second.networkLinks;
  }
  // A later prefetch of the same group replaces the earlier entry, so a repeated call refreshes
  // the cached rows.
  for (auto& [id, g] : got) parts_->groups.insert_or_assign(id, std::move(g));
}

// Builds the served group from the row plus its parts, taking each part from the prefetched rows
// when there are some and from the database otherwise. It checks neither role nor cluster state;
// callers do that first. Keys come out in the order they are assigned, so moving an assignment
// changes the served text. A part that cannot be read is served empty or null and does not fail
// the group.
OJson ResourceGroupCtrl::GetRGFromDB(bool permissions, const db::ResourceGroup& row, const std::string& hostProvider) {
  auto& h = ctx_.DB();
  const GroupRows* pre = prefetched(row.ID);
  OJson o;
  o["id"] = row.ID;
  o["name"] = row.Name;
  o["description"] = row.Description;
  if (pre) {
    o["cores"] = AsJson(SerializeCores(pre->cores));
  } else {
    auto [cores, coreErr] = db::GetCoresByResourceGroupID(h, row.ID);
    o["cores"] = AsJson(SerializeCores(coreErr ? std::vector<db::Core>{} : cores));
  }
  o["virtual_cores"] = row.VirtualCores;
  o["real_cores"] = row.RealCores;
  // The two start differently on purpose of output: push_back turns a null into an array, so a
  // group with networks 3 and 8 gets [3,8], while a group without any serves "network_ids" as null
  // and "networks" as [].
  OJson netIDs = nullptr;
  OJson nets = OJson::array();
  // A prefetched count of 0 stands in for an empty, error-free result and saves the query. With a
  // count above 0 the rows are still read, because the prefetch holds no network rows.
  if (auto [rows, err] = pre && pre->networkLinks == 0 ? base::Result<std::vector<db::Network>>{}
                                                       : db::GetNetworksByRGID(h, row.ID);
      !err) {
    for (auto& n : SerializeNetworks(ctx_, rows)) {
      // The ID has to be copied out before the next line moves the network away.
      netIDs.push_back(n["id"]);
      nets.push_back(std::move(n));
    }
  }
  o["network_ids"] = netIDs;
  o["networks"] = nets;
  OJson ds = OJson::array();
  for (const auto& d : GroupDatastores(pre, row.ID)) {
    // "id" is the datastore's row ID and "datastore_id" is the controller's ID for the same
    // datastore; mixing them up would point a client at another object.
    ds.push_back(OJson{{"id", d.ID}, {"datastore_id", d.QuenlorID}, {"size", d.SizeMB}, {"name", d.Name}});
  }
  o["datastores"] = ds;
  o["pltdevs_ids"] = nullptr;
  auto [plts, pltErr] = pre ? base::Result<std::vector<db::PltDev>>{pre->plts, {}} : db::GetPLTDevsByRGID(h, row.ID);
  // Clients can tell a failed read from an empty group: a read failure gives null, while no
  // devices, or an error that is not a read failure, gives the serialized list.
  o["pltdevs"] = pltErr && db::ReadFailed(pltErr) ? OJson(nullptr) : AsJson(SerializePltDevs(plts));
  o["pcidevs_ids"] = nullptr;
  auto [pcis, pciErr] = pre ? base::Result<std::vector<db::PciDev>>{pre->pcis, {}} : db::GetPCIDevsByRGID(h, row.ID);
  o["pcidevs"] = pciErr && db::ReadFailed(pciErr) ? OJson(nullptr) : AsJson(SerializePciDevs(pcis));
  o["avail_memory"] = row.AvailMemory;
  o["total_memory"] = row.TotalMemory;
  o["total_storage_mb"] = row.TotalStorageMB;
  o["avail_storage_mb"] = row.AvailStorageMB;
  o["core_usage"] = row.CoreUsage;
  o["cpu_overcommit"] = row.OvercommitCore;
  o["is_storage_latency_optimized"] = row.IsStorageLatencyOptimized;
  o["is_cpu_pinning_enabled"] = row.IsCPUPinningEnabled;
  // The parts of the group's cluster, read once per cluster when they are shared.
  std::pair<OJson, OJson> own;
  // Points either at the shared entry or at the local pair above, which is why that pair is
  // declared outside the block that fills it: the pointer is used until the end of the method.
  const std::pair<OJson, OJson>* parts = nullptr;
  if (parts_) {
    if (auto it = parts_->byCluster.find(row.ClusterID); it != parts_->byCluster.end()) parts = &it->second;
  }
  // With shared parts the cluster and its flavors are read for the first group of a cluster and
  // reused for the rest: ten groups on one cluster cost one such read. Without them each call
  // reads its own. An unreadable cluster is served as a default Cluster.
  if (!parts) {
    auto [cl, clErr] = NewClusterCtrl(ctx_).GetCluster(row.ClusterID);
    own = {AsJson(flavorCtrl(ctx_).GetClusterFlavors(row.ClusterID)), AsJson(clErr ? Cluster{} : cl)};
    parts = parts_ ? &parts_->byCluster.emplace(row.ClusterID, std::move(own)).first->second : &own;
  }
  const auto& [flavors, cluster] = *parts;
  o["flavors"] = flavors;
  OJson ft;
  ft["is_enabled"] = row.FaultToleranceIsEnabled;
  // The unit and the failure limit are left out when empty or 0, so a client must treat a missing
  // key as not set. ResourceGroupOptsToQuenlor applies the same rule to the body it sends.
  if (!row.FaultToleranceUnit.empty()) ft["unit"] = row.FaultToleranceUnit;
  if (row.FaultToleranceMaxFailures != 0) ft["max_failures"] = row.FaultToleranceMaxFailures;
  ft["automated_failover"] = row.FaultToleranceAutomatedFailover;
  o["fault_tolerance"] = ft;
  o["cluster_id"] = row.ClusterID;
  o["cluster"] = cluster;
  o["cluster_host_provider"] = hostProvider;
  o["quenlor_id"] = row.QuenlorID;
  o["reason_not_compatible"] = "";
  if (permissions) {
    // Maps each permitted role's name to true. Two permissions of one role collapse into one key,
    // and a permission whose role cannot be read is skipped. An empty object means no roles were
    // found, while null means the permissions were not asked for.
    OJson perms = OJson::object();
    if (auto [rows, err] = db::GetPermissionsPerResourceGroup(h, row.ID); !err) {
      for (const auto& p : rows) {
        auto [r, rerr] = db::GetRole(h, p.RoleID);
        if (!rerr) perms[r.Name] = true;
      }
    }
    o["permissions"] = perms;
  } else {
    o["permissions"] = nullptr;
  }
  return o;
}

// Null means "query the database", either because nothing is shared or because this group was not
// prefetched. The pointer looks into the shared map, so it must not be kept beyond the life of
// that entry.
const ResourceGroupCtrl::GroupRows* ResourceGroupCtrl::prefetched(uint32_t rgID) const {
  if (!parts_) return nullptr;
  auto it = parts_->groups.find(rgID);
  return it == parts_->groups.end() ? nullptr : &it->second;
}

// Follows the group's links to the datastores. Even with prefetched links each datastore is a
// query of its own, since the prefetch holds links and not datastores. A link whose datastore
// cannot be read is skipped, and unreadable links give an empty list, so callers cannot tell that
// from a group without datastores.
std::vector<GroupDatastore> ResourceGroupCtrl::GroupDatastores(const GroupRows* pre, uint32_t rgID) {
  auto& h = ctx_.DB();
  std::vector<GroupDatastore> out;
  auto [links, linksErr] = pre ? base::Result<std::vector<db::ResourceGroupDatastore>>{pre->datastores, {}}
                               : db::GetResourceGroupDatastoresByRGID(h, rgID);
  if (linksErr) return out;
  for (const auto& l : links) {
    auto [d, derr] = db::GetDatastoreByID(h, l.DatastoreID);
    if (derr) continue;
    out.push_back({.ID = d.ID, .QuenlorID = d.QuenlorID, .SizeMB = d.TotalMB, .Name = d.Name});
  }
  return out;
}

// The shared gate of GetResourceGroup and GetResourceGroupRecord: group, then role, then cluster.
// The order decides the answer, so a role without access gets 403 whatever the state of the
// cluster. On success the row is handed back, which saves the callers a second read.
base::Result<db::ResourceGroup> ResourceGroupCtrl::UsableGroup(uint32_t rgID, std::string_view role) {
  auto& h = ctx_.DB();
  const GroupRows* pre = prefetched(rgID);
  auto [rg, err] = pre ? base::Result<db::ResourceGroup>{pre->row, {}} : db::GetResourceGroup(h, rgID);
  if (err) {
    ctx_.Log().Error(err);
    return {{}, db::MissingOrFailed(err, errors::Refuse(404, 10100122, "Resource Group not found."))};
  }
  if (!HasPermissionAtRG(role, rg.ID)) return {{}, errors::Refuse(403, 10100002, kNotAllowed)};
  // Without shared parts there is no map to search, so a value-initialised iterator fills the
  // place. It is never compared, because the next condition tests parts_ first.
  auto known = parts_ ? parts_->clusters.find(rg.ClusterID) : decltype(parts_->clusters)::iterator{};
  auto [cl, cerr] = parts_ && known != parts_->clusters.end() ? base::Result<db::Cluster>{known->second, {}}
                                                             : db::GetCluster(h, rg.ClusterID);
  // Stored after a successful read and not otherwise, so a failed one is tried again for the next
  // group. try_emplace leaves an existing entry alone: a cluster's state stays as first read for
  // as long as the parts are shared.
  if (parts_ && !cerr) parts_->clusters.try_emplace(rg.ClusterID, cl);
  if (cerr) {
    ctx_.Log().Error(cerr);
    return {{}, db::MissingOrFailed(cerr, errors::Refuse(500, 10108105, "Cluster not found."))};
  }
  // The status for a disconnected cluster depends on the route: 500 here, 404 in
  // GetResourceGroupFromCluster and 422 for changes. Sharing one helper between them would alter
  // what clients receive.
  if (cl.State() != db::ClusterStatus::Enabled) return {{}, errors::Refuse(500, 10108106, "Cluster is not connected.")};
  return {std::move(rg), {}};
}

base::Result<OJson> ResourceGroupCtrl::GetResourceGroup(uint32_t rgID, std::string_view role) {
  auto [rg, err] = UsableGroup(rgID, role);
  if (err) return {{}, err};
  return {GetRGFromDB(false, rg), {}};
}

// The typed counterpart of the served group, for callers that need values and not JSON. It passes
// the same gate and reuses the same prefetched rows, but leaves out cores, permissions and the
// cluster itself.
base::Result<ResourceGroupRecord> ResourceGroupCtrl::GetResourceGroupRecord(uint32_t rgID, std::string_view role) {
  auto [row, err] = UsableGroup(rgID, role);
  if (err) return {{}, err};
  auto& h = ctx_.DB();
  const GroupRows* pre = prefetched(row.ID);
  ResourceGroupRecord out{.ID = row.ID, .QuenlorID = row.QuenlorID, .Name = row.Name,
                          .CPUOvercommit = row.OvercommitCore};
  out.Datastores = GroupDatastores(pre, row.ID);
  // A part that cannot be read stays empty, as in the served group.
  if (auto [nets, nerr] = pre && pre->networkLinks == 0 ? base::Result<std::vector<db::Network>>{}
                                                        : db::GetNetworksByRGID(h, row.ID);
      !nerr) {
    for (const auto& n : nets) {
      GroupNetwork net{.ID = n.ID, .Name = n.Name, .NATForwarding = n.NATForwarding};
      // One subnet query per network. A network whose subnet cannot be read stays in the record
      // with a default Subnet.
      if (auto [sub, serr] = db::GetSubnetByNetwork(h, n.ID); !serr) {
        net.Subnet = {.GatewayIP = sub.GatewayIP, .DHCPType = sub.DHCPType,
                      .AllocationPools = SubnetAllocationPools(sub)};
      }
      out.Networks.push_back(std::move(net));
    }
  }
  out.Flavors = flavorCtrl(ctx_).GetClusterFlavors(row.ClusterID);
  auto [pcis, pciErr] = pre ? base::Result<std::vector<db::PciDev>>{pre->pcis, {}} : db::GetPCIDevsByRGID(h, row.ID);
  if (!pciErr) out.PCIDevs = SerializePciDevs(pcis);
  auto [plts, pltErr] = pre ? base::Result<std::vector<db::PltDev>>{pre->plts, {}} : db::GetPLTDevsByRGID(h, row.ID);
  if (!pltErr) out.PLTDevs = SerializePltDevs(plts);
  return {std::move(out), {}};
}

base::Result<std::vector<OJson>> ResourceGroupCtrl::GetResourceGroups(std::string_view role) {
  auto& h = ctx_.DB();
  auto [rows, err] = db::GetAllResourceGroups(h);
  // An error that is not a read failure counts as having no groups and ends in an empty list.
  if (err && db::ReadFailed(err)) {
    ctx_.Log().Error(err);
    return {{}, err.WithStatus(500)};
  }
  // Admin roles get the permission map of each group; other roles get null there.
  const bool perms = db::IsAdminRole(role);
  std::vector<OJson> out;
  for (const auto& rg : rows) {
    // Groups the role may not use are left out without an error, as are those of a missing or
    // disabled cluster below, so the list can be shorter than the table.
    if (!HasPermissionAtRG(role, rg.ID)) continue;
    auto [cl, cerr] = db::GetCluster(h, rg.ClusterID);
    if (cerr) {
      ctx_.Log().Error("Cluster ", rg.ClusterID, " not found");
      continue;
    }
    if (cl.State() != db::ClusterStatus::Enabled) continue;
    out.push_back(GetRGFromDB(perms, rg, cl.Host));
  }
  return {std::move(out), {}};
}

// Serves a group when it is asked for under its own cluster. A group of cluster 2 requested under
// cluster 5 gets the same 404 as when cluster 5 does not exist, because the mismatch is turned
// into the cluster error. The role is checked before that.
base::Result<OJson> ResourceGroupCtrl::GetResourceGroupFromCluster(uint32_t clusterID, uint32_t rgID,
                                                                   std::string_view role) {
  auto& h = ctx_.DB();
  auto [rg, err] = db::GetResourceGroup(h, rgID);
  if (err) {
    ctx_.Log().Error(err);
    return {{}, db::MissingOrFailed(err, errors::Refuse(404, 10100122, "Resource Group not found."))};
  }
  if (!HasPermissionAtRG(role, rg.ID)) return {{}, errors::Refuse(403, 10100002, kNotAllowed)};
  auto [cl, cerr] = db::GetCluster(h, clusterID);
  // A group is served under its own cluster only.
  if (!cerr && rg.ClusterID != clusterID) cerr = base::Error("the resource group is of another cluster");
  if (cerr) {
    ctx_.Log().Error(cerr);
    return {{}, errors::Refuse(404, 10100123, "Resource Group does not belong to any cluster.")};
  }
  if (cl.State() != db::ClusterStatus::Enabled) return {{}, errors::Refuse(404, 10100124, "Cluster is not connected.")};
  return {GetRGFromDB(false, rg, cl.Host), {}};
}

base::Result<std::vector<OJson>> ResourceGroupCtrl::GetResourceGroupsFromCluster(uint32_t clusterID,
                                                                                std::string_view role) {
  auto& h = ctx_.DB();
  auto [rows, err] = db::GetResourceGroupsFromCluster(h, clusterID);
  std::vector<OJson> out;
  if (base::Error failed = db::ListFailed(err)) {
    ctx_.Log().Error(err);
    return {{}, failed};
  }
  // An error still set here was not taken as a failed read by ListFailed, so the answer is the
  // empty list and not a refusal.
  if (err) return {std::move(out), {}};
  for (const auto& rg : rows) {
    if (!HasPermissionAtRG(role, rg.ID)) continue;
    auto [cl, cerr] = db::GetCluster(h, rg.ClusterID);
    // Stricter than GetResourceGroups: a failed cluster read fails the whole request, so a client
    // does not mistake a database failure for a shorter list. A cluster that is merely missing
    // still costs just its group.
    if (db::ReadFailed(cerr)) {
      ctx_.Log().Error(cerr);
      return {{}, cerr.WithStatus(500)};
    }
    if (cerr) {
      ctx_.Log().Error("Resource Group ", rg.ID, " does not belong to any Cluster.");
      continue;
    }
    if (cl.State() != db::ClusterStatus::Enabled) {
      ctx_.Log().Error("Cluster ", cl.ID, " is not enabled, you need to fix the connection.");
      continue;
    }
    out.push_back(GetRGFromDB(false, rg, cl.Host));
  }
  return {std::move(out), {}};
}

// ---- creation, change, deletion ----

base::Result<OJson> ResourceGroupCtrl::ResourceGroupOptsToQuenlor(const ResourceGroupOpts& opts, uint32_t clusterID) {
  // Builds the request body shared by create and edit. Each member list is translated from row IDs
  // to controller IDs, and the first member that fails ends the work with a 422 carrying that
  // list's own code, before anything has been sent.
  auto& h = ctx_.DB();
  OJson body;
  body["name"] = opts.Name;
  body["description"] = opts.Description;
  // Each member is looked up by row ID and must be of the group's cluster: another cluster's
  // controller ID names some other object on this controller.
  auto translate = [&](const auto& ids, auto lookup, int64_t code, const char* msg, OJson& out) -> base::Error {
    // Starts as null and becomes an array at the first push_back. Datastores 3 and 5 with
    // controller IDs 11 and 12 give [11,12]; an empty list is sent as null, not as [].
    out = nullptr;
    for (auto id : ids) {
      // The cast comes before the sign test, so -1 is looked up as 4294967295. The id < 0 test on
      // the next line then refuses it even if a row with that ID exists.
      auto [row, err] = lookup(static_cast<uint32_t>(id));
      if (!err && (id < 0 || row.ClusterID != clusterID)) err = base::Error("the member is not of the group's cluster");
      if (err) {
        ctx_.Log().Error(err);
        return errors::Refuse(422, code, msg);
      }
      out.push_back(row.QuenlorID);
    }
    return {};
  };
  OJson ds, cores, nets, pcis, plts;
  if (auto e = translate(opts.Datastores, [&](uint32_t id) { return db::GetDatastoreByID(h, id); }, 10108132,
                         "Resource group's datastore not found.", ds))
    return {{}, e};
  body["datastores"] = ds;
  // The key is sent in both cases, with null when no overcommit was given, unlike the optional
  // fault tolerance values below, whose keys are left out.
  body["cpu_overcommit"] = opts.CPUOvercommit ? OJson(*opts.CPUOvercommit) : OJson(nullptr);
  if (auto e = translate(opts.Cores, [&](uint32_t id) { return db::GetCore(h, id); }, 10108133,
                         "Resource group's core not found.", cores))
    return {{}, e};
  body["cores"] = cores;
  if (auto e = translate(opts.NetworkIDs, [&](uint32_t id) { return db::GetNetworkByID(h, id); }, 10108134,
                         "Resource group's network not found.", nets))
    return {{}, e};
  body["network_ids"] = nets;
  if (auto e = translate(opts.PCIDevIDs, [&](uint32_t id) { return db::GetPCIDev(h, id); }, 10108135,
                         "Resource group's PCI device not found.", pcis))
    return {{}, e};
  body["pcidev_ids"] = pcis;
  if (auto e = translate(opts.PLTDevIDs, [&](uint32_t id) { return db::GetPLTDev(h, id); }, 10108210,
                         "Resource group's PLT device not found.", plts))
    return {{}, e};
  body["pltdev_ids"] = plts;
  body["is_storage_latency_optimized"] = opts.IsStorageLatencyOptimized;
  body["is_cpu_pinning_enabled"] = opts.IsCPUPinningEnabled;
  OJson ft;
  ft["is_enabled"] = opts.FT.IsEnabled;
  if (!opts.FT.Unit.empty()) ft["unit"] = opts.FT.Unit;
  if (opts.FT.MaxFailures != 0) ft["max_failures"] = opts.FT.MaxFailures;
  if (opts.FT.AutomatedFailover) ft["automated_failover"] = *opts.FT.AutomatedFailover;
  body["fault_tolerance"] = ft;
  return {std::move(body), {}};
}

namespace {

// The stored group after a controller's success. A failed row write is the failure it is:
// the group exists on the cluster and the next pull stores it.
base::Result<OJson> StoreAnswer(app::Context& ctx, ResourceGroupCtrl& rc, db::ResourceGroup& row,
                                const db::Cluster& cl, const peer::Response& res) {
  // The caller holds the resource group lock. The row is both input and output: its ID decides
  // between insert and update, and the stored values are then served from it.
  auto [rec, derr] = peer::DecodeAnswer<QuenlorResourceGroup>(res);
  if (derr) {
    ctx.Log().Error("Could not Unmarshal. Error: ", derr.Text());
    return {{}, derr};
  }
  if (auto werr = rc.UpdateRGtoDB(row, cl, rec)) {
    ctx.Log().Error(werr);
    return {{}, werr.WithStatus(500)};
  }
  // Has to follow UpdateRGtoDB, because the served group reads its links and devices from the
  // database and would otherwise show the old ones.
  return {rc.GetRGFromDB(false, row), {}};
}

}  // namespace

// The cluster and all members are checked before the lock is taken, so a request that will be
// refused neither waits for a running pull nor reaches the controller.
base::Result<OJson> ResourceGroupCtrl::CreateResourceGroup(uint32_t clusterID, const ResourceGroupOpts& opts) {
  auto [cl, err] = db::GetCluster(ctx_.DB(), clusterID);
  if (err) {
    ctx_.Log().Error(err);
    return {{}, errors::Refuse(404, 10108113, "Cluster not found.")};
  }
  if (cl.State() != db::ClusterStatus::Enabled) return {{}, errors::Refuse(422, 10108114, "Cluster is not connected.")};
  auto [body, terr] = ResourceGroupOptsToQuenlor(opts, cl.ID);
  if (terr) return {{}, terr};
  // Held until the answer is stored. A pull running between the controller's success and the write
  // would find the new group, insert a row for it, and leave this call to insert a second one.
  std::lock_guard<std::mutex> g(AddRGtoDBMx());
  auto [res, serr] = peer::SendToController(ctx_, cl,
                                      {.method = "POST", .path = "api/resource_groups", .body = body.dump(),
                                       .failureLog = "Failed to create resource group on cluster using port:",
                                       .undecodable = "Failed to create RG on the Quenlor API"});
  if (serr) return {{}, serr};
  // A fresh row makes UpdateRGtoDB insert; edit passes the existing row to get an update.
  db::ResourceGroup row;
  return StoreAnswer(ctx_, *this, row, cl, res);
}

base::Result<OJson> ResourceGroupCtrl::EditResourceGroup(uint32_t rgID, const ResourceGroupOpts& opts) {
  auto& h = ctx_.DB();
  auto [rg, err] = db::GetResourceGroup(h, rgID);
  if (err) {
    ctx_.Log().Error(err);
    return {{}, errors::Refuse(404, 10108117, "Resource Group not found.")};
  }
  auto [cl, cerr] = db::GetCluster(h, rg.ClusterID);
  if (cerr) {
    ctx_.Log().Error(cerr);
    return {{}, errors::Refuse(404, 10108118, "Cluster not found.")};
  }
  if (cl.State() != db::ClusterStatus::Enabled) return {{}, errors::Refuse(422, 10108119, "Cluster is not connected.")};
  auto [body, terr] = ResourceGroupOptsToQuenlor(opts, cl.ID);
  if (terr) return {{}, terr};
  // Covers the request, the reread of the row and the write, so a pull cannot store an older
  // record of the group over the result of this edit.
  std::lock_guard<std::mutex> g(AddRGtoDBMx());
  auto [res, serr] = peer::SendToController(ctx_, cl,
                                      {.method = "PUT", .path = "api/resource_groups/" + std::to_string(rg.QuenlorID),
                                       .body = body.dump(),
                                       .failureLog = "Failed to edit resource group on cluster using port:",
                                       .undecodable = "Failed to edit RG on the Quenlor API"});
  if (serr) return {{}, serr};
  // The row as it stands now (a pull before the lock may have rewritten it).
  if (auto [fresh, ferr] = db::GetResourceGroup(h, rg.ID); !ferr) rg = fresh;
  return StoreAnswer(ctx_, *this, rg, cl, res);
}

// Asks the controller to delete the group and stops there. The row, its links and its permissions
// stay until the pull's remove step clears them, so the group can still be read for a while after
// a success.
base::Result<base::Empty> ResourceGroupCtrl::DeleteResourceGroup(uint32_t rgID) {
  auto& h = ctx_.DB();
  auto [rg, err] = db::GetResourceGroup(h, rgID);
  if (err) {
    ctx_.Log().Error(err);
    return {{}, errors::Refuse(404, 10108121, "Resource Group not found.")};
  }
  auto [cl, cerr] = db::GetCluster(h, rg.ClusterID);
  if (cerr) {
    ctx_.Log().Error(cerr);
    return {{}, errors::Refuse(404, 10108122, "Cluster not found.")};
  }
  if (cl.State() != db::ClusterStatus::Enabled) return {{}, errors::Refuse(422, 10108123, "Cluster is not connected.")};
  auto [res, serr] = peer::SendToController(ctx_, cl,
                                      {.method = "DELETE", .path = "api/resource_groups/" + std::to_string(rg.QuenlorID),
                                       .failureLog = "Failed to delete resource group on cluster using port:",
                                       .undecodable = "Failed to delete RG on the Quenlor API"});
  if (serr) return {{}, serr};
  return {{}, {}};
}

// ---- members ----

base::Result<OJson> ResourceGroupCtrl::ReadChecked(uint32_t rgID, std::string_view role, int64_t groupCode,
                                                   int64_t accessCode, db::ResourceGroup* out) {
  // The common start of the member reads. The codes come from the caller so that each route keeps
  // its own, and the result has the routes' own type so that a refusal can be returned as it is.
  // *out is written on success alone. Cluster state is not checked, so members of a disconnected
  // cluster's group can still be read.
  auto [rg, err] = db::GetResourceGroup(ctx_.DB(), rgID);
  if (err) {
    ctx_.Log().Error(err);
    return {{}, errors::Refuse(404, groupCode, "Resource Group not found.")};
  }
  if (!HasPermissionAtRG(role, rg.ID)) {
    ctx_.Log().Error("Not allowed to access RG.");
    return {{}, errors::Refuse(403, accessCode, kNotAllowed)};
  }
  *out = std::move(rg);
  return {{}, {}};
}

base::Result<OJson> ResourceGroupCtrl::GetNetworks(uint32_t rgID, std::string_view role) {
  db::ResourceGroup rg;
  if (auto c = ReadChecked(rgID, role, 10108125, 10108126, &rg); c.err) return c;
  auto [rows, err] = db::GetNetworksByRGID(ctx_.DB(), rg.ID);
  OJson out = OJson::array();
  // A failed read serves an empty list, so this route does not tell a client that its networks
  // could not be read.
  if (!err)
    for (auto& n : SerializeNetworks(ctx_, rows)) out.push_back(std::move(n));
  return {std::move(out), {}};
}

base::Result<OJson> ResourceGroupCtrl::GetNetwork(uint32_t rgID, uint32_t netID, std::string_view role) {
  db::ResourceGroup rg;
  if (auto c = ReadChecked(rgID, role, 10108129, 10108126, &rg); c.err) return c;
  auto& h = ctx_.DB();
  auto [n, err] = db::GetNetworkByID(h, netID);
  if (err) {
    ctx_.Log().Error(err);
    return {{}, errors::Refuse(404, 10108130, "Network not found.")};
  }
  // Being a network and being a network of this group are separate questions: an unknown ID gives
  // 404 above, and a known one without a link to the group gives 422 here.
  auto [link, lerr] = db::GetResourceGroupNetworkByRGIDAndNetworkID(h, rg.ID, n.ID);
  if (lerr) return {{}, errors::Refuse(422, 10108131, "Networks does not belong to Resource Group.")};
  return {SerializeNetwork(ctx_, n), {}};
}

base::Result<OJson> ResourceGroupCtrl::GetRGPCIDevs(uint32_t rgID, std::string_view role, const std::string& state) {
  db::ResourceGroup rg;
  if (auto c = ReadChecked(rgID, role, 10108149, 10108150, &rg); c.err) return c;
  // An empty state means no filter; any other text is handed to the query as it is.
  auto [rows, err] = state.empty() ? db::GetPCIDevsByRGID(ctx_.DB(), rg.ID)
                                   : db::GetPCIDevsByRGIDAndState(ctx_.DB(), rg.ID, state);
  if (err) rows.clear();
  return {AsJson(SerializePciDevs(rows)), {}};
}

base::Result<OJson> ResourceGroupCtrl::GetRGPCIDev(uint32_t rgID, uint32_t devID, std::string_view role) {
  db::ResourceGroup rg;
  if (auto c = ReadChecked(rgID, role, 10108153, 10108154, &rg); c.err) return c;
  // The lookup needs the device and the group to match, so a device held by another group is
  // answered as not found.
  auto [row, err] = db::GetPCIDevByIDAndRGID(ctx_.DB(), devID, rg.ID);
  if (err) {
    ctx_.Log().Error(err);
    return {{}, errors::Refuse(404, 10108155, "PCI device not found.")};
  }
  return {AsJson(SerializePciDev(row)), {}};
}

base::Result<OJson> ResourceGroupCtrl::GetRGCores(uint32_t rgID, std::string_view role) {
  db::ResourceGroup rg;
  if (auto c = ReadChecked(rgID, role, 10108171, 10108172, &rg); c.err) return c;
  auto [rows, err] = db::GetCoresByResourceGroupID(ctx_.DB(), rg.ID);
  if (err) rows.clear();
  return {AsJson(SerializeCores(rows)), {}};
}

base::Result<OJson> ResourceGroupCtrl::GetRGCore(uint32_t rgID, uint32_t coreID, std::string_view role) {
  db::ResourceGroup rg;
  if (auto c = ReadChecked(rgID, role, 10108173, 10108174, &rg); c.err) return c;
  auto [row, err] = db::GetCoreByIDAndResourceGroupID(ctx_.DB(), coreID, rg.ID);
  if (err) {
    ctx_.Log().Error(err);
    return {{}, errors::Refuse(404, 10108175, "Core not found.")};
  }
  // The serializer takes a list, so the row is wrapped in one and the first element taken back.
  // This relies on the serializer giving one element per row.
  return {AsJson(SerializeCores({row})[0]), {}};
}

base::Result<OJson> ResourceGroupCtrl::GetRGDatastores(uint32_t rgID, std::string_view role) {
  db::ResourceGroup rg;
  if (auto c = ReadChecked(rgID, role, 10108195, 10108196, &rg); c.err) return c;
  auto& h = ctx_.DB();
  std::vector<db::Datastore> rows;
  // Unreadable datastores are skipped one by one, so one broken link does not hide the others.
  if (auto [links, err] = db::GetResourceGroupDatastoresByRGID(h, rg.ID); !err) {
    for (const auto& l : links) {
      auto [d, derr] = db::GetDatastoreByID(h, l.DatastoreID);
      if (!derr) rows.push_back(std::move(d));
    }
  }
  return {AsJson(datastoreCtrl(ctx_).serializeDatastores(rows)), {}};
}

base::Result<OJson> ResourceGroupCtrl::GetRGDatastore(uint32_t rgID, uint32_t dsID, std::string_view role) {
  db::ResourceGroup rg;
  if (auto c = ReadChecked(rgID, role, 10108197, 10108198, &rg); c.err) return c;
  auto& h = ctx_.DB();
  // Takes the datastore ID first and the group ID second, the reverse of the lookup RGMembersToDB
  // uses. Both are plain integers, so a swap would compile and search for the wrong pair.
  auto [link, lerr] = db::GetResourceGroupDatastoreByDatastoreIDAndRGID(h, dsID, rg.ID);
  if (lerr) {
    ctx_.Log().Error(lerr);
    return {{}, errors::Refuse(404, 10108199, "Datastore not found.")};
  }
  auto [d, derr] = db::GetDatastoreByID(h, link.DatastoreID);
  if (derr) {
    ctx_.Log().Error(derr);
    return {{}, errors::Refuse(404, 10108199, "Datastore not found.")};
  }
  return {AsJson(datastoreCtrl(ctx_).serializeDatastore(d)), {}};
}

namespace {

// What differs between the kinds of member in ChangeMember. Each code is the first of four in a
// row: group not found, member not found, cluster not found, cluster not connected. Adding a
// network thus uses 10108138 to 10108141 and removing one 10108144 to 10108147. A new kind needs
// two free runs of four.
struct MemberCall {
  const char* segment;
  int64_t addCode, removeCode;
  const char* notFound;
  const char* addLog;
  const char* removeLog;
  const char* addPlain;
  const char* removePlain;
};

// The enum value is the index, so the table has to stay in the order of Member, starting at 0. A
// new member kind needs its entry at the matching position, and nothing checks the bound.
const MemberCall& CallOf(ResourceGroupCtrl::Member m) {
  static const MemberCall calls[] = {
      {"/networks/", 10108138, 10108144, "Network not found.",
       "Failed to add network to resource group on cluster using port:",
       "Failed to remove network to resource group on cluster using port:",
       "Failed to add network to resource group on the Quenlor API",
       "Failed to remove network to resource group on the Quenlor API"},
      {"/pcidevs/", 10108160, 10108164, "PCI device not found.",
       "Failed to add PCI device to resource group on cluster using port:",
       "Failed to remove PCI device from resource group on cluster using port:",
       "Failed to add PCI device to resource group on the Quenlor API",
       "Failed to remove PCI device to resource group on the Quenlor API"},
      {"/cores/", 10108180, 10108184, "Core not found.", "Failed to add core to resource group on cluster using port:",
       "Failed to remove core from resource group on cluster using port:",
       "Failed to add core to resource group on the Quenlor API",
       "Failed to remove core from resource group on the Quenlor API"},
      {"/datastores/", 10108200, 10108204, "Datastore not found.",
       "Failed to add datastore to resource group on cluster using port:",
       "Failed to remove datastore from resource group on cluster using port:",
       "Failed to add datastore to resource group on the Quenlor API",
       "Failed to remove datastore from resource group on the Quenlor API"},
  };
  return calls[static_cast<int>(m)];
}

// The member's cluster and its controller ID as a path segment.
template <class R>
base::Result<std::pair<uint32_t, std::string>> MemberOf(const base::Result<R>& r) {
  // Passes a failed lookup on and otherwise chooses by the type of the controller ID at compile
  // time. A text ID goes through PathSegment, because its characters could otherwise change the
  // path; a number cannot, so its digits are used directly.
  if (r.err) return {{}, r.err};
  if constexpr (std::is_same_v<decltype(r.value.QuenlorID), std::string>) {
    return {{r.value.ClusterID, peer::PathSegment(r.value.QuenlorID)}, {}};
  } else {
    return {{r.value.ClusterID, std::to_string(r.value.QuenlorID)}, {}};
  }
}

}  // namespace

// Adds or removes one member by asking the controller. The database is read for the checks and the
// IDs but not changed: links and marks follow when the group's record is next stored.
base::Result<base::Empty> ResourceGroupCtrl::ChangeMember(Member kind, bool add, uint32_t rgID, uint32_t memberID) {
  auto& h = ctx_.DB();
  const MemberCall& mc = CallOf(kind);
  // The refusals below count on from this code. For a core being added, 10108180 means no such
  // group, 10108181 no such core, 10108182 no cluster and 10108183 a cluster that is not
  // connected.
  const int64_t code = add ? mc.addCode : mc.removeCode;
  auto [rg, err] = db::GetResourceGroup(h, rgID);
  if (err) {
    ctx_.Log().Error(err);
    return {{}, errors::Refuse(404, code, "Resource Group not found.")};
  }
  base::Result<std::pair<uint32_t, std::string>> m;
  switch (kind) {
    case Member::Network: m = MemberOf(db::GetNetworkByID(h, memberID)); break;
    case Member::PCIDev:
      // A device to be added is looked up by its ID alone, since it is not in the group yet; one
      // to be removed has to be marked with this group. Cores work the same way. Networks and
      // datastores are tied by link rows, so their lookup is the same in both directions.
      m = MemberOf(add ? db::GetPCIDev(h, memberID) : db::GetPCIDevByIDAndRGID(h, memberID, rg.ID));
      break;
    case Member::Core:
      m = MemberOf(add ? db::GetCore(h, memberID) : db::GetCoreByIDAndResourceGroupID(h, memberID, rg.ID));
      break;
    case Member::Datastore: m = MemberOf(db::GetDatastoreByID(h, memberID)); break;
  }
  // A member of another cluster: its controller ID would name something else on this one.
  if (!m.err && m.value.first != rg.ClusterID) m.err = base::Error("the member is not of the group's cluster");
  if (m.err) {
    ctx_.Log().Error(m.err);
    return {{}, errors::Refuse(404, code + 1, mc.notFound)};
  }
  auto [cl, cerr] = db::GetCluster(h, rg.ClusterID);
  if (cerr) {
    ctx_.Log().Error(cerr);
    return {{}, errors::Refuse(404, code + 2, "Cluster not found.")};
  }
  if (cl.State() != db::ClusterStatus::Enabled) return {{}, errors::Refuse(422, code + 3, "Cluster is not connected.")};
  // Both IDs in the path are the controller's. Adding the network with controller ID 12 to the
  // group with controller ID 7 becomes a PUT to api/resource_groups/7/networks/12; removing it is
  // a DELETE of the same path.
  auto [res, serr] = peer::SendToController(
      ctx_, cl,
      {.method = add ? "PUT" : "DELETE",
       .path = "api/resource_groups/" + std::to_string(rg.QuenlorID) + mc.segment + m.value.second,
       .failureLog = add ? mc.addLog : mc.removeLog,
       .undecodable = add ? mc.addPlain : mc.removePlain,
       .passFieldErrors = false});
  if (serr) return {{}, serr};
  return {{}, {}};
}

// The optional separates two kinds of nothing: with availableOnly set and no address left the
// result is nullopt, while without it the list is returned as received, even when empty.
base::Result<std::optional<std::vector<std::string>>> ResourceGroupCtrl::GetPublicIPs(uint32_t rgID,
                                                                                     bool availableOnly,
                                                                                     std::string_view role) {
  auto& h = ctx_.DB();
  auto [rg, err] = db::GetResourceGroup(h, rgID);
  if (err) {
    ctx_.Log().Error(err);
    return {{}, errors::Refuse(404, 10108101, "Resource Group not found.")};
  }
  if (!HasPermissionAtRG(role, rg.ID)) {
    ctx_.Log().Error("Not allowed to access RG.");
    return {{}, errors::Refuse(403, 10100002, kNotAllowed)};
  }
  auto [cl, cerr] = db::GetCluster(h, rg.ClusterID);
  if (cerr) {
    ctx_.Log().Error(cerr);
    return {{}, errors::Refuse(500, 10108102, "Resource Group not found.")};
  }
  // Starts out as an error, so a cluster without an execution provider takes the same refusal as a
  // service that could not be opened.
  base::Result<peer::EC2IPs> ec2{{}, base::Error("the cluster has no execution provider")};
  if (cl.ExecutionProviderID) ec2 = peer::OpenEC2IPs(ctx_, cl.Region, *cl.ExecutionProviderID);
  if (ec2.err) {
    ctx_.Log().Error(ec2.err);
    return {{}, errors::Refuse(500, 10108103, "Cannot initialize EC2 service.")};
  }
  auto [uuid, uerr] = ServerUUIDSource()(ctx_);
  if (uerr) {
    ctx_.Log().Error(uerr);
    return {{}, errors::Refuse(500, 10127105, "JorvUUID does not exist. It can be created.")};
  }
  auto [ips, ierr] = ec2.value.GetPublicIPs(std::to_string(cl.ID), uuid, cl.QuenlorIP);
  if (ierr) {
    ctx_.Log().Error(ierr);
    return {{}, errors::Refuse(500, 10108104, "Cannot retrieve Public IPs. Error: " + ierr.Text())};
  }
  if (!availableOnly) return {std::move(ips), {}};
  std::vector<std::string> kept;
  for (const auto& ip : ips) {
    // One call per address. The answer is itself optional, and the value kept is the one it
    // returns, not the one asked about. The first failing call fails the whole request, so a
    // partial list is not served as complete.
    auto [free, ferr] = ec2.value.IsPublicIP(ip);
    if (ferr) {
      ctx_.Log().Error("Is Public function return error: ", ferr.Text());
      return {{}, errors::Refuse(500, 10108209, "Cannot retrieve Public IPs. Error: " + ferr.Text())};
    }
    if (free) kept.push_back(*free);
  }
  if (kept.empty()) return {std::nullopt, {}};
  return {std::move(kept), {}};
}

// ---- storing the controller's records ----

void ResourceGroupCtrl::FillRG(db::ResourceGroup& row, const db::Cluster& cluster, const QuenlorResourceGroup& rec) {
  // Copies the controller's record into the row without saving it. The row's own ID is left alone,
  // because UpdateRGtoDB decides by it between insert and update. The pull uses this same
  // function, so a column added here is filled on both ways in.
  row.Name = rec.Name;
  row.Description = rec.Description;
  row.ClusterID = cluster.ID;
  row.QuenlorID = rec.ID;
  row.AvailMemory = rec.AvailMemory;
  row.AvailStorageMB = rec.AvailStorageMB;
  row.CoreUsage = rec.CoreUsage;
  row.IsCPUPinningEnabled = rec.IsCPUPinningEnabled;
  row.IsStorageLatencyOptimized = rec.IsStorageLatencyOptimized;
  row.OvercommitCore = rec.CPUOvercommit;
  row.RealCores = rec.RealCores;
  row.TotalMemory = rec.TotalMemory;
  row.TotalStorageMB = rec.TotalStorageMB;
  row.VirtualCores = rec.VirtualCores;
  row.FaultToleranceIsEnabled = rec.FT.IsEnabled;
  row.FaultToleranceMaxFailures = rec.FT.MaxFailures;
  row.FaultToleranceUnit = rec.FT.Unit;
  // A record that does not carry this setting leaves the stored value as it was, where the fields
  // above are overwritten.
  if (rec.FT.AutomatedFailover) row.FaultToleranceAutomatedFailover = *rec.FT.AutomatedFailover;
}

namespace {

// The devices the controller lists in a group; nullopt when the read fails. A controller that
// cannot be reached is marked in *down, and is not asked again in the same run: the pull holds
// the one resource group lock, and a hung controller would otherwise cost one time-out per
// group and device kind while every other cluster's group work waits.
template <class T>
std::optional<std::vector<T>> GroupDevices(app::Context& ctx, const db::Cluster& cl, uint32_t groupQID,
                                           const char* what, const char* failureLog, bool* down) {
  if (*down) return std::nullopt;
  auto& conn = ctx.Controller();
  auto request = conn.HttpRequestRetry("GET", "api/resource_groups/" + std::to_string(groupQID) + "/" + what,
                                       cl.Port, std::nullopt);
  auto [res, err] = conn.GetResponseRetry(request, cl.Port);
  if (err || !res) {
    ctx.Log().Error("Failed to connect with Quenlor on port:", cl.Port);
    *down = true;
    return std::nullopt;
  }
  // An error status or an undecodable body costs this one list. The controller did answer, so
  // *down stays unset and the next list is still asked for.
  if (!res->OK()) {
    ctx.Log().Info(failureLog, cl.Port);
    return std::nullopt;
  }
  std::vector<T> list;
  std::string why;
  if (!peer::DecodeList(res->Body, list, &why)) {
    ctx.Log().Error(why);
    return std::nullopt;
  }
  return list;
}

}  // namespace

// Brings the group's links and marks in line with the record. The row must already be saved, since
// its ID is written into them. Datastore and network links are both added and removed; devices and
// cores are only marked as belonging to the group here. Failures are logged or passed over, and
// the caller gets no error.
void ResourceGroupCtrl::RGMembersToDB(const db::ResourceGroup& row, const db::Cluster& cluster,
                                      const QuenlorResourceGroup& rec) {
  auto& h = ctx_.DB();
  // Datastore links.
  std::set<uint32_t> dsKept;
  // The record names controller IDs, which are resolved within this cluster because another
  // cluster may use the same numbers. A datastore without a row yet is skipped, as there is
  // nothing to link to.
  for (const auto& e : rec.Datastores) {
    auto [d, err] = db::GetDatastoreByClusterIDAndQuenlorID(h, cluster.ID, e.DatastoreID);
    if (err) continue;
    dsKept.insert(d.ID);
    auto [link, lerr] = db::GetResourceGroupDatastoreByRGIDAndDatastoreID(h, row.ID, d.ID);
    // A link is created when the lookup says there is none. If the lookup itself failed, the link
    // may well exist, and creating one could double it.
    if (!lerr || db::ReadFailed(lerr)) continue;
    db::ResourceGroupDatastore l;
    l.ResourceGroupID = row.ID;
    l.DatastoreID = d.ID;
    if (auto cerr = l.Create(h)) ctx_.Log().Error(cerr);
  }
  // The second pass drops links the record no longer names. With datastore rows 2 and 3 in the
  // record and links to 3 and 5 stored, the first pass creates the link to 2 and this one
  // soft-deletes the link to 5.
  if (auto [links, err] = db::GetResourceGroupDatastoresByRGID(h, row.ID); !err) {
    for (auto& l : links)
      if (!dsKept.count(l.DatastoreID)) db::softDeleteRow(h, l, "resource group datastores");
  }
  // Network links.
  std::set<uint32_t> netKept;
  // The same two passes for networks, whose controller IDs the record lists directly.
  for (uint32_t qid : rec.NetworkIDs) {
    auto [n, err] = db::GetNetworkByClusterIDAndQuenlorID(h, cluster.ID, qid);
    if (err) continue;
    netKept.insert(n.ID);
    auto [link, lerr] = db::GetResourceGroupNetworkByRGIDAndNetworkID(h, row.ID, n.ID);
    if (!lerr || db::ReadFailed(lerr)) continue;
    db::ResourceGroupNetwork l;
    l.ResourceGroupID = row.ID;
    l.NetworkID = n.ID;
    if (auto cerr = l.Create(h)) ctx_.Log().Error(cerr);
  }
  if (auto [links, err] = db::GetResourceGroupNetworksByRGID(h, row.ID); !err) {
    for (auto& l : links)
      if (!netKept.count(l.NetworkID)) db::softDeleteRow(h, l, "resource group networks");
  }
  // Device and core marks: only the group column is written, so that a change of the same
  // rows made meanwhile (an attach setting the VM) is not overwritten with what was read here.
  if (auto pcis = GroupDevices<QuenlorPciDev>(ctx_, cluster, rec.ID, "pcidevs",
                                              "Failed to retrieve cluster pci devs from port:", &controllerDown_)) {
    // Reached when the list was read. A failed read gives nullopt and leaves the marks alone, and
    // a device that has no row here yet is skipped.
    for (const auto& d : *pcis) {
      auto [dev, err] = db::GetPCIDevByClusterIDAndQuenlorID(h, cluster.ID, d.ID);
      if (err) continue;
      dev.ResourceGroupID = row.ID;
      db::updateFields(h, dev, "pci devs", {"ResourceGroupID"});
    }
  }
  // Shares controllerDown_ with the PCI read above: if that one could not connect, this returns at
  // once, and so do the device reads of later groups handled by the same object.
  if (auto plts = GroupDevices<QuenlorPltDev>(ctx_, cluster, rec.ID, "pltdevs",
                                              "Failed to retrieve cluster plt devs from port:", &controllerDown_)) {
    for (const auto& d : *plts) {
      auto [dev, err] = db::GetPLTDevByClusterIDAndQuenlorID(h, cluster.ID, d.ID);
      if (err) continue;
      dev.ResourceGroupID = row.ID;
      db::updateFields(h, dev, "plt devs", {"ResourceGroupID"});
    }
  }
  // The core IDs come with the record itself, so they need no further request and are marked even
  // when the device lists could not be fetched.
  for (const auto& qid : rec.Cores) {
    auto [core, err] = db::GetCoreByClusterIDAndQuenlorID(h, cluster.ID, qid);
    if (err) continue;
    core.ResourceGroupID = row.ID;
    db::updateFields(h, core, "cores", {"ResourceGroupID"});
  }
}

// The order matters: fill, save, then members, because links need the ID an insert gives the row.
// An ID of 0 means not stored yet. The error returned is that of the group's own row; when it is
// set, no links or marks have been touched.
base::Error ResourceGroupCtrl::UpdateRGtoDB(db::ResourceGroup& row, const db::Cluster& cluster,
                                             const QuenlorResourceGroup& rec) {
  FillRG(row, cluster, rec);
  auto& h = ctx_.DB();
  base::Error err = row.ID == 0 ? db::createRow(h, row, "resource groups") : db::saveRow(h, row, "resource groups");
  if (err) return err;
  RGMembersToDB(row, cluster, rec);
  return {};
}

// Frees the devices of a group that is being removed. The VM mark goes together with the group
// mark, and both columns have to be named in the update, since it writes the listed fields. If the
// devices cannot be read, nothing is changed.
void unassignPCIDevFromRG(app::Context& ctx, uint32_t rgID, uint32_t clusterID) {
  auto& h = ctx.DB();
  auto [devs, err] = db::GetPCIDevByRGAndCluster(h, rgID, clusterID);
  if (err) return;
  for (auto& d : devs) {
    d.ResourceGroupID.reset();
    d.VM.reset();
    db::updateFields(h, d, "pci devs", {"ResourceGroupID", "VM"});
  }
}

void UpdateResourceGroupsForCluster(app::Context& ctx, const db::Cluster& cluster) {
  // Turns away Disabled alone, whereas requests demand Enabled, so a cluster in any other state is
  // still pulled.
  if (cluster.State() == db::ClusterStatus::Disabled) {
    ctx.Log().Error("cannot retrieve resource groups, cluster is disabled");
    return;
  }
  // Taken here and held for the whole pull, including the device requests made for each group, so
  // creates and edits on all clusters wait until it ends.
  std::lock_guard<std::mutex> g(AddRGtoDBMx());
  // One object per pull, so that a controller found to be down is remembered across its groups but
  // not into the next pull. The callbacks below hold it by reference, so it has to live until Pull
  // returns.
  ResourceGroupCtrl rc(ctx);
  peer::PullOps<db::ResourceGroup, QuenlorResourceGroup> ops;
  ops.id = [](const QuenlorResourceGroup& r) { return r.ID; };
  ops.fill = &ResourceGroupCtrl::FillRG;
  // Runs after the row is saved, when its ID exists, and so repeats the order of UpdateRGtoDB.
  ops.afterSave = [&](db::ResourceGroup& row, const QuenlorResourceGroup& rec) { rc.RGMembersToDB(row, cluster, rec); };
  // Clears what refers to the group before the group row itself: permissions, datastore and
  // network links, then PCI device marks. The error returned is that of the last step, the group
  // row; the earlier steps do not stop the removal.
  ops.remove = [&](db::Handle& h, db::ResourceGroup& rg) -> base::Error {
    if (auto [perms, perr] = db::GetPermissionsPerResourceGroup(h, rg.ID); !perr) {
      for (auto& p : perms) {
        ctx.Log().Info("Delete Permission with ID:", p.ID);
        db::softDeleteRow(h, p, "permissions");
      }
    }
    ctx.Log().Info("Delete resource group with ID:", rg.ID);
    db::DeletePermissionsFromResourceGroup(h, rg.ID);
    db::DeleteResourceGroupDatastoresByRGID(h, rg.ID);
    db::DeleteResourceGroupNetworksByRGID(h, rg.ID);
    unassignPCIDevFromRG(ctx, rg.ID, cluster.ID);
    return db::softDeleteRow(h, rg, "resource groups");
  };
  peer::Pull(ctx, cluster,
       {.path = "api/resource_groups",
        .fetchFailureLog = "Failed to retrieve cluster from port:",
        .failedLog = "failed to retrieve resource groups from API",
        .lock = false},
       ops);
}

void InstallResourceGroupServing() {
  // Each call of the factory makes one controller object for its context and returns a function
  // that serves rows with it. The shared pointer keeps that object alive after the factory returns
  // and lets the function be copied without copying the object. Permissions are served as null on
  // this path.
  SetResourceGroupServer([](app::Context& ctx) -> ServeResourceGroupFunc {
    auto groups = std::make_shared<ResourceGroupCtrl>(ctx);
    return [groups](const db::ResourceGroup& row) { return groups->GetRGFromDB(false, row); };
  });
}

}  // namespace models
