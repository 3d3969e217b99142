/*
 * Sends requests to a cluster's controller and, for VMs, polls the mirrored row until it shows the
 * outcome or a limit is reached; it also finds, makes and deletes the flavor of a moved VM. The
 * two VM operations run their checks first, then send one request, then poll. The polling loops
 * write no rows, so they depend on instance pulls that run during the pauses. Time is counted by
 * adding up the pauses, not by reading a clock. Flavor, network, group and VM IDs come in as
 * database IDs and are turned into the controller's through their rows, while the image and root
 * datastore arrive as the controller's own.
 */
#include "models/backups/move_waits.hpp"

#include "models/clusters/clusters.hpp"
#include "peer/controller_call.hpp"
#include "db/storage/flavor.hpp"
#include "db/resource_groups/network.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "models/accounts/permissions.hpp"

namespace models {

namespace {

using OJson = nlohmann::ordered_json;

// Logs the text before moving it into the error; the other order would log a moved-from string.
base::Error Failed(app::Context& ctx, std::string text) {
  ctx.Log().Error(text);
  return base::Error(std::move(text));
}

// The controller's message of a refused call; the error's own text otherwise.
std::string ControllerMessage(const base::Error& err) {
  // The pointer is null when the error is not a JSON error. For a refusal with the message "VM is
  // locked" the deletion text becomes "Failed to delete VM, error: VM is locked".
  if (const auto* ej = errors::AsJson(err)) return ej->Message;
  return err.Text();
}

// The checks every wait makes before its controller call: the group, the role's right on it,
// and its cluster, which must be "enabled".
base::Result<db::Cluster> CheckedGroupCluster(app::Context& ctx, const db::ResourceGroup& rg, std::string_view role) {
  // The right is checked first, so a role without it gets this text whatever state the cluster is
  // in.
  if (!HasPermissionAtRG(std::string(role), rg.ID))
    return {{}, Failed(ctx, "User with Role:" + std::string(role) + "does not have access on the RG")};
  auto [cl, cerr] = db::GetCluster(ctx.DB(), rg.ClusterID);
  if (cerr) return {{}, Failed(ctx, "ClusterID does not exist.")};
  if (cl.State() != db::ClusterStatus::Enabled) return {{}, Failed(ctx, "Cluster is not enabled")};
  return {cl, {}};
}

}  // namespace

// Checks the VM, group, role and cluster, sends one DELETE, then reads the row until it is
// missing. A refusal ends it at once, without polling.
base::Error DeleteInstanceAndWaitDisappear(instanceCtrl& ic, uint32_t rgID, uint32_t instanceID,
                                            std::string_view role) {
  app::Context& ctx = ic.Ctx();
  auto& h = ctx.DB();
  auto [row, ierr] = db::GetInstanceByID(h, instanceID);
  if (ierr) return Failed(ctx, "Instance does not exist.");
  auto [rg, gerr] = db::GetResourceGroup(h, rgID);
  if (gerr) return Failed(ctx, "Resource Group does not exist.");
  // CheckedGroupCluster makes this check too, but here it comes before the membership test, so a
  // role without the right is not told whether the VM belongs to the group.
  if (!HasPermissionAtRG(std::string(role), rg.ID))
    return Failed(ctx, "User with Role:" + std::string(role) + "does not have access on the RG");
  // Without this, a right on one group would be enough to delete a VM of another.
  if (row.ResourceGroupID != rg.ID)
    return Failed(ctx, "Instance does not belong to Resource Group: " + std::to_string(rgID));
  auto [cl, cerr] = CheckedGroupCluster(ctx, rg, role);
  if (cerr) return cerr;

  // The controller knows the VM by QuenlorID; the polling below goes by the database ID.
  auto [res, serr] = peer::SendToController(
      ctx, cl,
      {.method = "DELETE", .path = "api/instances/" + std::to_string(row.QuenlorID),
       .failureLog = "Failed to delete instance on cluster using port:", .passFieldErrors = false});
  if (serr) {
    // Handed back unchanged, so the caller can still tell a silent controller from one that
    // refused.
    if (peer::ControllerGaveNoAnswer(serr)) return serr;
    return Failed(ctx, "Failed to delete VM, error: " + ControllerMessage(serr));
  }

  const std::string id = std::to_string(instanceID), clusterID = std::to_string(cl.ID);
  // Gone only when the row is not found: a failed read is no news about the VM.
  auto gone = [&]() -> base::Result<bool> {
    auto [now, err] = db::GetInstanceByID(h, instanceID);
    if (!err) return {false, {}};
    // A failed read is passed on as an error with "not gone", and the loop decides whether to try
    // again.
    if (db::ReadFailed(err)) return {false, err};
    return {true, {}};
  };
  // A default-constructed error tests false, which callers take as success.
  auto disappeared = [&](int64_t counter) {
    ctx.Log().Info("Instance ID ", id, " disappeared from the cluster ", clusterID, " after ", counter, " seconds.");
    return base::Error{};
  };
  const int64_t limit = ctx.Conf().DeleteInstanceTimeout;
  int64_t counter = 0;
  // The row is read before the limit is tested, so there is a last look once the limit is reached.
  // With a limit of 30 the reads come at 0, 10, 20 and 30 after three pauses; a limit of 25 gives
  // the same, as the counter moves in tens.
  for (;;) {
    auto [isGone, rerr] = gone();
    if (isGone) return disappeared(counter);
    if (rerr) ctx.Log().Error("Failed to read instance ID ", id, ": ", rerr.Text());
    if (counter >= limit) {
      // A read error ends the wait only if the last read failed as well; earlier ones are logged
      // and tried again.
      if (rerr) return rerr;
      return Failed(ctx, "Instance ID " + id + " still on the cluster " + clusterID + " after " +
                             std::to_string(counter) + " seconds.");
    }
    ctx.Log().Info("Instance ID ", id, " still on the cluster ", clusterID, " after ", counter, " seconds.");
    ctx.Clock().Pause(std::chrono::seconds(10));
    counter += 10;
  }
}

// Translates the IDs, sends the POST, then polls by the controller's ID, as the database ID is
// unknown until a pull has stored the row. The clusterID must be the group's own cluster: flavor
// and networks are looked up under it, while the request goes to the cluster of the group.
base::Result<CreatedVM> CreateInstanceAndWaitActive(instanceCtrl& ic, std::string_view role, const std::string& name,
                                                    uint32_t clusterID, uint32_t imageQuenlorID, uint32_t flavorID,
                                                    uint32_t rgID, const std::string& rootDatastore,
                                                    const std::vector<InstanceInterface>& networks) {
  app::Context& ctx = ic.Ctx();
  auto& h = ctx.DB();
  auto [rg, gerr] = db::GetResourceGroup(h, rgID);
  if (gerr) return {{}, Failed(ctx, "Resource group does not exist.")};
  auto [cl, cerr] = CheckedGroupCluster(ctx, rg, role);
  if (cerr) return {{}, cerr};
  auto [fl, ferr] = db::GetFlavorByClusterIDAndID(h, clusterID, flavorID);
  if (ferr) return {{}, Failed(ctx, "Flavor does not exist on destination cluster.")};

  OJson nets = OJson::array();
  // Interfaces are named eth0, eth1 and so on by their place in the list, replacing the names they
  // came with. This runs before the request, so an unknown network fails with nothing created.
  for (size_t i = 0; i < networks.size(); ++i) {
    // A copy, because the caller's list is const and keeps its database IDs.
    InstanceInterface f = networks[i];
    f.Name = "eth" + std::to_string(i);
    auto [net, nerr] = db::GetNetworkByClusterIDAndID(h, clusterID, f.NetworkID);
    if (nerr) return {{}, Failed(ctx, "Network does not exist on destination cluster.")};
    f.NetworkID = net.QuenlorID;
    std::string text;
    // The interface is written out by its own serializer and parsed into ordered JSON, so the
    // request keeps that field order.
    json::detail::AppendValue(text, f);
    nets.push_back(OJson::parse(text));
  }
  OJson body = InstanceCreateBody(name, OJson{{"root_disk", rootDatastore}, {"snapshot_datastore", ""}}, rg.QuenlorID, "");
  body["image_id"] = imageQuenlorID;
  body["flavor_id"] = fl.QuenlorID;
  body["networks"] = std::move(nets);
  const std::string text = body.dump();
  ctx.Log().Info("Creating instance on destination cluster: ", text);

  auto [res, serr] = peer::SendToController(ctx, cl,
                                      {.method = "POST", .path = "api/instances", .body = text,
                                       .failureLog = "Failed to create instance on cluster using port:"});
  if (serr) {
    if (peer::ControllerGaveNoAnswer(serr)) return {{}, serr};
    return {{}, Failed(ctx, "Failed to create instance.")};
  }
  auto [vm, derr] = peer::DecodeAnswer<QuenlorInstance>(res);
  if (derr) return {{}, Failed(ctx, "Failed to create instance.")};

  // The failures below return this value, so the caller learns which VM the controller made. ID
  // stays 0 unless the VM becomes ACTIVE.
  CreatedVM out{.ID = 0, .QuenlorID = vm.ID};
  const std::string qid = std::to_string(vm.ID), clusterText = std::to_string(cl.ID);
  const int64_t period = static_cast<int64_t>(ctx.Conf().UpdateStatsPeriodSeconds);
  const int64_t limit = ctx.Conf().CreateInstanceTimeout;
  std::optional<Instance> last;
  int64_t counter = 0;
  // Pauses before reading, since the new VM needs a pull to get a row. A period of 10 and a limit
  // of 30 give reads at 10, 20 and 30; a limit of 0 gives none and goes straight to the time-out
  // error.
  while (counter < limit) {
    ctx.Clock().Pause(std::chrono::seconds(period));
    counter += period > 0 ? period : 1;  // a zero period still ends
    auto [found, lerr] = ic.getInstanceByQuenlorID(vm.ID, rgID, role);
    // Before the first pull the row is missing, so a failed lookup counts as "not yet" and only
    // the limit ends it.
    if (lerr) {
      ctx.Log().Info("Failed to get information about instance with Quenlor ID ", qid, " and RG ID ", rgID,
                     "err: ", lerr.Text());
      continue;
    }
    last = found;
    ctx.Log().Info("Instance ID ", found.ID, " is in state ", found.State, " on the cluster ", clusterText, " after ",
                   counter, " seconds.");
    if (db::ParseInstanceState(found.State) == db::InstanceState::Active) break;
    // ERROR ends the wait at once instead of using up the limit.
    if (db::ParseInstanceState(found.State) == db::InstanceState::Error)
      return {out, Failed(ctx, "Instance ID " + std::to_string(found.ID) + " went into ERROR state after " +
                                   std::to_string(counter) + " seconds.")};
  }
  // The loop also ends by its limit, so the last state seen decides between success and time-out.
  if (last && db::ParseInstanceState(last->State) == db::InstanceState::Active) {
    ctx.Log().Info("Instance ID ", last->ID, " became ACTIVE on the cluster ", clusterText, " after ", counter,
                   " seconds.");
    out.ID = last->ID;
    return {out, {}};
  }
  // Names the VM by its database ID if a row was ever seen, otherwise by the controller's ID.
  const std::string who = last ? std::to_string(last->ID) : qid;
  return {out, Failed(ctx, "Instance ID " + who + " still not ACTIVE on the cluster " + clusterText + " after " +
                               std::to_string(counter) + " seconds.")};
}

// The root disk follows the first virtual disk when there is one: 12288 MB gives 12 GB, while
// 12289 MB gives 13312 / 1024 = 13. Without disks, RootDiskInGB is taken as it is.
CreateFlavorOpts MoveFlavorOpts(const Instance& vm) {
  CreateFlavorOpts o;
  // A VM "vm1" with flavor ID 5 gives "Move-vm1-5"; with ID 0 the name is just "Move-vm1".
  o.Name = "Move-" + vm.Name + (vm.FlavorID ? "-" + std::to_string(vm.FlavorID) : "");
  o.MemoryMB = vm.MemoryMB;
  o.VCPUs = vm.VCPUs;
  // Rounded up: a root disk smaller than the disk it receives cannot hold it.
  o.RootDiskInGB = vm.VDisks.empty() ? vm.RootDiskInGB : (vm.VDisks.front().SizeMB + 1023) / 1024;
  o.ExtraDisk1InGB = 0;
  o.ExtraDisk2InGB = 0;
  o.InUse = false;
  return o;
}

base::Result<MoveFlavor> getOrCreateFlavorFromCluster(instanceCtrl& ic, uint32_t rgID, uint32_t instanceID,
                                                      std::string_view role, uint32_t destClusterID) {
  app::Context& ctx = ic.Ctx();
  auto [vm, verr] = ic.GetInstance(instanceID, rgID, role);
  if (verr) return {{}, Failed(ctx, "Failed to get information for the instance ID " + std::to_string(instanceID))};
  auto [cl, cerr] = db::GetCluster(ctx.DB(), destClusterID);
  if (cerr) return {{}, Failed(ctx, "Cluster " + std::to_string(destClusterID) + " does not exist.")};
  if (cl.State() != db::ClusterStatus::Enabled) return {{}, Failed(ctx, "Cluster is not enabled.")};

  flavorCtrl fc(ctx);
  for (const Flavor& f : fc.GetClusterFlavors(cl.ID)) {
    // All five sizes must be equal, so a larger flavor is not taken, and the first match in the
    // list wins.
    if (f.MemoryMB == vm.MemoryMB && f.VCPUs == vm.VCPUs && f.RootDiskInGB == vm.RootDiskInGB &&
        f.ExtraDisk1InGB == vm.ExtraDisk1InGB && f.ExtraDisk2InGB == vm.ExtraDisk2InGB)
      return {MoveFlavor{f.ID, false}, {}};
  }
  ctx.Log().Info("Creating a new flavor on cluster ID ", cl.ID);
  CreateFlavorOpts opts = MoveFlavorOpts(vm);
  ctx.Log().Info("Flavor Crete opts: ", json::Dump(opts));
  auto [made, aerr] = fc.AddClusterFlavor(cl.ID, opts);
  if (aerr) return {{}, Failed(ctx, "Could not create flavor on cluster. Error:" + aerr.Text())};
  return {MoveFlavor{made.ID, true}, {}};
}

base::Error DeleteFlavorFromCluster(instanceCtrl& ic, uint32_t flavorID, uint32_t clusterID) {
  app::Context& ctx = ic.Ctx();
  auto [cl, cerr] = db::GetCluster(ctx.DB(), clusterID);
  if (cerr) return Failed(ctx, "Cluster " + std::to_string(clusterID) + " does not exist.");
  if (cl.State() != db::ClusterStatus::Enabled) return Failed(ctx, "Cluster is not enabled");
  ctx.Log().Info("Deleting flavor ", flavorID, " from cluster ID ", clusterID);
  // The lookup includes the cluster, so a flavor ID of another cluster is not found. The row
  // supplies the controller's ID for the request, so it must still exist at this point.
  auto [fl, ferr] = db::GetFlavorByClusterIDAndID(ctx.DB(), clusterID, flavorID);
  if (ferr) {
    ctx.Log().Error("Failed to find Cluster's flavor with ID:", flavorID);
    return ferr;
  }
  auto [res, serr] = peer::SendToController(ctx, cl,
                                      {.method = "DELETE", .path = "api/flavors/" + std::to_string(fl.QuenlorID),
                                       .failureLog = "Failed to delete flavor on cluster using port:"});
  if (serr) {
    if (peer::ControllerGaveNoAnswer(serr)) return serr;
    return Failed(ctx, "Failed to delete flavor ID " + std::to_string(flavorID) + "from cluster :" +
                           std::to_string(clusterID));
  }
  return {};
}

}  // namespace models
