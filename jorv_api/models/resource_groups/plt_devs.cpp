/*
 * Serves stored PLT devices, moves them between groups and instances through the cluster's
 * controller, and mirrors the controller's list. Changes check the stored rows first, translate
 * local IDs into controller IDs and then send the request. An instance change also writes the
 * controller's answer back through PltInstanceStore, whereas a group change writes no device row
 * itself. The pull shares InstanceOfControllerVM with the PCI devices to resolve the VM of each
 * item.
 */
#include "models/resource_groups/plt_devs.hpp"

#include <set>

#include "peer/controller_call.hpp"
#include "db/clusters/node.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "models/resource_groups/pci_devs.hpp"
#include "json/jsonfields.hpp"
#include "models/accounts/permissions.hpp"

namespace models {

namespace {
}  // namespace

// Filled by position, so a member added to PltDev or moved within it must be matched here.
PltDev SerializePltDev(const db::PltDev& r) {
  return PltDev{r.ID, r.ResourceGroupID, r.ClusterID, r.QuenlorID, r.ModelName, r.PLTAddr,
                r.Compatible, r.Node, r.State, r.VM};
}

std::vector<PltDev> SerializePltDevs(const std::vector<db::PltDev>& rows) {
  std::vector<PltDev> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(SerializePltDev(r));
  return out;
}

base::Result<PltDev> PltDevCtrl::GetPltDev(const std::string& modelName) {
  auto [row, err] = db::GetPLTDevByModelName(ctx_.DB(), modelName);
  if (err) {
    ctx_.Log().Error(err);
    return {{}, errors::Refuse(404, 10133145, "PLT Device not found.")};
  }
  return {SerializePltDev(row), {}};
}

base::Result<std::vector<PltDev>> PltDevCtrl::GetPltDevs(const std::string& modelName) {
  auto [rows, err] = db::GetPLTDevsByModelName(ctx_.DB(), modelName);
  // Only a failed read is refused. A model name that matches nothing gives an empty list, unlike
  // GetPltDev, which gives a 404.
  if (err && db::ReadFailed(err)) {
    ctx_.Log().Error(err);
    return {{}, errors::Refuse(404, 10133145, "PLT Device not found.")};
  }
  return {SerializePltDevs(rows), {}};
}

std::vector<PltDev> PltDevCtrl::GetClusterPLTDevs(uint32_t clusterID, const std::string& filter) {
  auto [rows, err] = db::GetPLTDevsByClusterID(ctx_.DB(), clusterID);
  if (err) return {};
  std::vector<db::PltDev> kept;
  for (auto& r : rows) {
    // The filter is about group ownership: "reserved" keeps devices with a group, "available"
    // those without, and an empty filter keeps all. An unknown word keeps none.
    if (filter.empty() || (filter == "reserved" && r.ResourceGroupID) ||
        (filter == "available" && !r.ResourceGroupID))
      kept.push_back(std::move(r));
  }
  return SerializePltDevs(kept);
}

base::Result<std::vector<PltDev>> PltDevCtrl::GetRGPLTDevs(uint32_t rgID, const std::string& filter,
                                                           std::string_view role) {
  auto [rg, err] = db::GetResourceGroup(ctx_.DB(), rgID);
  if (err) {
    ctx_.Log().Error(err);
    return {{}, errors::Refuse(404, 10133105, "Resource Group not found.")};
  }
  // The group is loaded first, so an unknown group gives 404 and a known one the role may not use
  // gives 403.
  if (!HasPermissionAtRG(std::string(role), rg.ID)) {
    ctx_.Log().Error("Not allowed to access RG.");
    return {{}, errors::Refuse(403, 10133106, "You are not allowed to access the Resource Group and its resources.")};
  }
  auto [rows, rerr] = db::GetPLTDevsByRGID(ctx_.DB(), rg.ID);
  std::vector<db::PltDev> kept;
  if (!rerr) {
    for (auto& r : rows) {
      // Within a group the filter is about the VM, not the group: "attached" keeps devices that
      // have one, "detached" those without. The words of the cluster filter match nothing here.
      if (filter.empty() || (filter == "attached" && r.VM) || (filter == "detached" && !r.VM))
        kept.push_back(std::move(r));
    }
  }
  return {SerializePltDevs(kept), {}};
}

base::Result<PltDev> PltDevCtrl::GetRGPLTDev(uint32_t rgID, uint32_t devID, std::string_view role) {
  auto [rg, err] = db::GetResourceGroup(ctx_.DB(), rgID);
  if (err) {
    ctx_.Log().Error(err);
    return {{}, errors::Refuse(404, 10133107, "Resource Group not found.")};
  }
  if (!HasPermissionAtRG(std::string(role), rg.ID)) {
    ctx_.Log().Error("Not allowed to access RG.");
    return {{}, errors::Refuse(403, 10133108, "You are not allowed to access the Resource Group and its resources.")};
  }
  // Looks up by device and group together, so a device that exists in another group is reported as
  // not found.
  auto [row, derr] = db::GetPLTDevByIDAndRGID(ctx_.DB(), devID, rg.ID);
  if (derr) {
    ctx_.Log().Error(derr);
    return {{}, errors::Refuse(404, 10133109, "PLT device not found.")};
  }
  return {SerializePltDev(row), {}};
}

// Shared body of adding and removing. It checks group, device, cluster and cluster state in that
// order, because each lookup needs the one before, and contacts the controller only when all have
// passed.
base::Result<base::Empty> PltDevCtrl::ChangeGroup(bool add, uint32_t rgID, uint32_t devID) {
  auto& h = ctx_.DB();
  // First of four consecutive error codes, one per check. A missing device gives 10133117 on
  // adding and 10133121 on removing. A fifth code would run into the removal range, since 10133116
  // + 4 is 10133120.
  const int64_t base = add ? 10133116 : 10133120;
  auto [rg, err] = db::GetResourceGroup(h, rgID);
  if (err) {
    ctx_.Log().Error(err);
    return {{}, errors::Refuse(404, base, "Resource Group not found.")};
  }
  // Adding accepts a device by its ID alone, as it need not be in the group yet; removing requires
  // that the group holds it.
  auto [dev, derr] = add ? db::GetPLTDev(h, devID) : db::GetPLTDevByIDAndRGID(h, devID, rg.ID);
  // A device of another cluster would have its controller ID sent to this group's controller,
  // where it names some other device.
  if (!derr && dev.ClusterID != rg.ClusterID) derr = base::Error("device is not of the group's cluster");
  if (derr) {
    ctx_.Log().Error(derr);
    return {{}, errors::Refuse(404, base + 1, "Platform device not found.")};
  }
  auto [cl, cerr] = db::GetCluster(h, rg.ClusterID);
  if (cerr) {
    ctx_.Log().Error(cerr);
    return {{}, errors::Refuse(404, base + 2, "Cluster not found.")};
  }
  if (cl.State() != db::ClusterStatus::Enabled) return {{}, errors::Refuse(422, base + 3, "Cluster is not connected.")};
  // The path is built from the controller's IDs, not the local ones. A group with QuenlorID 7 and
  // a device with QuenlorID 42 give "api/resource_groups/7/pltdevs/42", and only the method tells
  // adding from removing.
  auto [res, serr] = peer::SendToController(
      ctx_, cl,
      {.method = add ? "PUT" : "DELETE",
       .path = "api/resource_groups/" + std::to_string(rg.QuenlorID) + "/pltdevs/" + std::to_string(dev.QuenlorID),
       .failureLog = add ? "Failed to add PLT device to resource group on cluster using port:"
                         : "Failed to remove PLT device from resource group on cluster using port:",
       .undecodable = add ? "Failed to add PLT device to resource group on the Quenlor API"
                          : "Failed to remove PLT device to resource group on the Quenlor API",
       .passFieldErrors = false});
  if (serr) return {{}, serr};
  return {{}, {}};
}

base::Result<base::Empty> PltDevCtrl::AddRGPLTDev(uint32_t rgID, uint32_t devID) { return ChangeGroup(true, rgID, devID); }
base::Result<base::Empty> PltDevCtrl::RemoveRGPLTDev(uint32_t rgID, uint32_t devID) {
  return ChangeGroup(false, rgID, devID);
}

namespace {

// The devices of a controller VM record.
struct QuenlorInstanceDevices {
  // Only the ID is read, since it is enough to find the stored row that holds the other details.
  struct Dev {
    uint32_t ID = 0;
    template <class V>
    void Fields(V& v) {
      v("ID", ID, {.json = "id"});
    }
  };
  std::vector<Dev> PltDevs;
  template <class V>
  void Fields(V& v) {
    v("PltDevs", PltDevs, {.json = "plt_devs"});
  }
};

// Goes through text so that the devices are written by the same Fields list as everywhere else,
// then parses it into an object that can be nested in a larger answer with its key order kept.
nlohmann::ordered_json ServedDevices(const std::vector<db::PltDev>& rows) {
  std::string text;
  json::detail::AppendValue(text, SerializePltDevs(rows));
  return nlohmann::ordered_json::parse(text);
}

}  // namespace

// Returns a reference to one function object shared by the whole process. ChangeInstance calls
// whatever it holds at that moment, so assigning through the reference replaces the storing step
// for all callers.
InstanceDevicesStore& PltInstanceStore() {
  static InstanceDevicesStore store = [](app::Context& ctx, const db::Instance& inst, const std::string& body,
                                         const db::ResourceGroup& rg) -> base::Result<nlohmann::ordered_json> {
    QuenlorInstanceDevices rec;
    std::string why;
    // Decoding comes before any write, so an unreadable answer leaves the device rows as they
    // were.
    if (!json::Decode(body, rec, &why)) return {{}, base::Error(why).WithStatus(500)};
    auto& h = ctx.DB();
    // Holds local row IDs, not the controller's, because the second pass compares them with stored
    // rows.
    std::set<uint32_t> marked;
    // Only the VM column is written, so a pull rewriting the same rows meanwhile loses nothing.
    for (const auto& d : rec.PltDevs) {
      // Controller IDs are unique within a cluster, not across clusters.
      auto [dev, err] = db::GetPLTDevByClusterIDAndQuenlorID(h, rg.ClusterID, d.ID);
      // A device the controller names but the store doesn't hold is skipped, so it doesn't stop
      // the others from being marked.
      if (err) continue;
      dev.VM = inst.ID;
      if (auto uerr = db::updateFields(h, dev, "plt devs", {"VM"})) return {{}, uerr.WithStatus(500)};
      marked.insert(dev.ID);
    }
    // Second pass: rows that still name this instance but were not in the answer lose their VM. If
    // the answer covers rows 5 and 6 while 5, 6 and 9 name the instance, 9 is cleared. The answer
    // is thus taken as the full set, which lets the same code serve attaching and detaching.
    auto [held, herr] = db::GetPLTDevsByInstance(h, inst.ID);
    if (herr && db::ReadFailed(herr)) return {{}, herr.WithStatus(500)};
    for (auto& dev : held) {
      if (marked.count(dev.ID)) continue;
      dev.VM.reset();
      if (auto uerr = db::updateFields(h, dev, "plt devs", {"VM"})) return {{}, uerr.WithStatus(500)};
    }
    // Read again, because the earlier list still includes the rows that were just cleared.
    auto [now, nerr] = db::GetPLTDevsByInstance(h, inst.ID);
    nlohmann::ordered_json out;
    out["id"] = inst.ID;
    out["name"] = inst.Name;
    out["resource_group_id"] = inst.ResourceGroupID;
    out["plt_devs"] = ServedDevices(now);
    return {std::move(out), {}};
  };
  return store;
}

base::Result<nlohmann::ordered_json> PltDevCtrl::ChangeInstance(bool attach, uint32_t instanceID,
                                                                std::optional<uint32_t> rgID, std::string_view role,
                                                                const PLTDeviceOpts& opts) {
  auto& h = ctx_.DB();
  // First of eight consecutive error codes, used up to base + 7. Attaching ends at 10133136, right
  // before the detach range starts at 10133137, so another code for attaching needs a new range.
  const int64_t base = attach ? 10133129 : 10133137;
  auto [inst, err] = db::GetInstanceByID(h, instanceID);
  if (err) {
    ctx_.Log().Error(err);
    return {{}, errors::Refuse(404, base, "Instance not found.")};
  }
  // The group is optional. When the caller names one, it must be the instance's own; otherwise the
  // instance is reported as not found there.
  if (rgID && *rgID != inst.ResourceGroupID)
    return {{}, errors::Refuse(404, base + 1, "Instance not found in the given Resource Group.")};
  auto [rg, rerr] = db::GetResourceGroup(h, inst.ResourceGroupID);
  if (rerr) {
    ctx_.Log().Error(rerr);
    return {{}, errors::Refuse(404, base + 2, "Resource Group not found.")};
  }
  // Access is judged on the group stored with the instance, so leaving out rgID doesn't avoid the
  // check.
  if (!HasPermissionAtRG(std::string(role), rg.ID)) {
    ctx_.Log().Error("User with Role:", role, "does not have access on the RG");
    return {{}, errors::Refuse(403, base + 3, "You are not allowed to access the Resource Group and its resources.")};
  }
  auto [cl, cerr] = db::GetCluster(h, rg.ClusterID);
  if (cerr) {
    ctx_.Log().Error(cerr);
    return {{}, errors::Refuse(404, base + 4, "Cluster not found.")};
  }
  if (cl.State() != db::ClusterStatus::Enabled) {
    ctx_.Log().Error("Instance's cluster is not enabled.");
    return {{}, errors::Refuse(500, base + 5, "Cluster is not connected.")};
  }
  // Stays null when the request has no list and becomes an array when it has one, even an empty
  // one. The controller can thus tell {"ids":null} from {"ids":[]}.
  nlohmann::ordered_json ids = nullptr;
  if (opts.IDs) {
    ids = nlohmann::ordered_json::array();
    for (uint32_t id : *opts.IDs) {
      // The search is limited to the instance's cluster, and the local ID is swapped for the
      // controller's. One device that can't be used refuses the whole request before anything is
      // sent.
      auto [dev, derr] = db::GetPLTDevByClusterIDAndID(h, cl.ID, id);
      // A device given to a VM must be one its group may use, not merely one of its cluster.
      if (!derr && attach && dev.ResourceGroupID != std::optional<uint32_t>(rg.ID))
        derr = base::Error("the platform device is not in the instance's resource group");
      if (derr) {
        ctx_.Log().Error(derr);
        return {{}, errors::Refuse(404, base + 6, "Platform device not found.")};
      }
      ids.push_back(dev.QuenlorID);
    }
  }
  const char* plain = attach ? "Failed to attach PLT devices to instance on the Quenlor API"
                             : "Failed to detach PLT devices to instance on the Quenlor API";
  const std::string failureLog = std::string(attach ? "Failed to attach PLT devices to instance "
                                                   : "Failed to detach PLT devices to instance ") +
                                 std::to_string(inst.ID) + " on cluster using port: ";
  auto sent = peer::SendToController(ctx_, cl,
                               {.method = attach ? "POST" : "DELETE",
                                .path = "api/instances/" + std::to_string(inst.QuenlorID) + "/pltdevs",
                                .body = nlohmann::ordered_json{{"ids", ids}}.dump(),
                                .failureLog = failureLog,
                                .undecodable = plain,
                                .passFieldErrors = false});
  // Tested before the general error so that an unreachable controller gets this operation's own
  // code. Other errors from the call are passed on unchanged.
  if (peer::ControllerGaveNoAnswer(sent.err)) {
    ctx_.Log().Error(sent.err);
    return {{}, errors::Refuse(500, base + 7, "Cannot connect to Cluster.")};
  }
  if (sent.err) return {{}, sent.err};
  // Reached only after the controller accepted the change, so a refused request leaves the stored
  // devices untouched.
  return PltInstanceStore()(ctx_, inst, sent.value.Body, rg);
}

base::Result<nlohmann::ordered_json> PltDevCtrl::AttachPLTDevicesToInstance(uint32_t instanceID,
                                                                            std::optional<uint32_t> rgID,
                                                                            std::string_view role,
                                                                            const PLTDeviceOpts& opts) {
  return ChangeInstance(true, instanceID, rgID, role, opts);
}

base::Result<nlohmann::ordered_json> PltDevCtrl::DetachPLTDevicesFromInstance(uint32_t instanceID,
                                                                              std::optional<uint32_t> rgID,
                                                                              std::string_view role,
                                                                              const PLTDeviceOpts& opts) {
  return ChangeInstance(false, instanceID, rgID, role, opts);
}

// Supplies the matching ID and the copying of one item; peer::Pull does the fetching and calls
// back into these.
void UpdatePLTDevsForCluster(app::Context& ctx, const db::Cluster& cluster) {
  peer::PullOps<db::PltDev, QuenlorPltDev> ops;
  ops.id = [](const QuenlorPltDev& d) { return d.ID; };
  ops.fill = [&ctx](db::PltDev& row, const db::Cluster& cl, const QuenlorPltDev& d) {
    row.QuenlorID = d.ID;
    row.ClusterID = cl.ID;
    row.ModelName = d.ModelName;
    row.PLTAddr = d.PLTAddr;
    row.Compatible = d.Compatible;
    row.State = d.State;
    // The item names its node by the controller's ID, which is translated to the local node's ID
    // within this cluster. If the node isn't found, the row keeps the value it had.
    auto [node, nerr] = db::GetNodeByQuenlorIDAndClusterID(ctx.DB(), d.Node, cl.ID);
    if (!nerr) row.Node = node.ID;
    row.ResourceGroupID.reset();
    row.VM.reset();
    if (auto inst = InstanceOfControllerVM(ctx, cl.ID, d.VM)) {
      // The local instance ID is stored, not the controller's number, so that GetPLTDevsByInstance
      // can find the row by instance.
      row.VM = inst->first;
      row.ResourceGroupID = inst->second;
    }
  };
  peer::Pull(ctx, cluster,
       {.path = "api/pltdevs",
        .disabledLog = "cannot retrieve plt devs, cluster is disabled",
        .fetchFailureLog = "Failed to retrieve cluster's plt devs from port:",
        .failedLog = "failed to retrieve plt devs from API"},
       ops);
}

}  // namespace models
