/*
 * Deletes a cluster by clearing the database rows kept for it first and its own row last.
 * DeleteCluster refuses while a move, a build or a teardown is in the way, detaches the storage
 * provider, marks the row as being deleted and runs deleteClusterRows. An AWS cluster then goes to
 * a background task that calls deleteAWSCluster, which removes the row when it succeeds; another
 * cluster loses its row before the call returns. Three mutexes guard process-wide state: the
 * installed session remover, the IDs being torn down and the IDs being brought up. That state
 * lives in memory and is empty after a restart.
 */
#include "models/clusters/cluster_delete.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>

#include "db/clusters/aws_status.hpp"
#include "models/clusters/cluster_keys.hpp"
#include "models/clusters/cluster_lifecycle.hpp"
#include "models/clusters/info.hpp"
#include "models/providers/providers.hpp"
#include "peer/controller_call.hpp"
#include "db/clusters/cluster_health_status.hpp"
#include "db/clusters/clusters_location.hpp"
#include "db/clusters/core.hpp"
#include "db/storage/datastore.hpp"
#include "db/storage/disk.hpp"
#include "db/storage/flavor.hpp"
#include "db/storage/image.hpp"
#include "db/clusters/info.hpp"
#include "db/instances/instance.hpp"
#include "db/instances/instance_interface.hpp"
#include "db/instances/instance_vnc.hpp"
#include "db/backups/move_status.hpp"
#include "db/resource_groups/network.hpp"
#include "db/resource_groups/network_path_map.hpp"
#include "db/clusters/node.hpp"
#include "db/resource_groups/pci_dev.hpp"
#include "db/accounts/permissions.hpp"
#include "db/resource_groups/plt_dev.hpp"
#include "db/recipes/recipe.hpp"
#include "db/recipes/recipe_vm.hpp"
#include "db/clusters/repo.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "db/resource_groups/resource_group_datastore.hpp"
#include "db/resource_groups/resource_group_network.hpp"
#include "db/backups/scheduled_snapshot.hpp"
#include "db/clusters/storage.hpp"
#include "db/resource_groups/subnet.hpp"
#include "db/appliance/support_session.hpp"
#include "db/backups/vm_backup.hpp"
#include "db/appliance/tessik_message.hpp"
#include "db/storage/vdisk.hpp"
#include "app/mode.hpp"

namespace models {

namespace {

std::mutex removerMu;
// Returns a reference to the shared function, so a caller must hold removerMu for as long as it
// uses the reference.
Jorv2SessionRemover& sessionRemover() {
  static Jorv2SessionRemover f;
  return f;
}

// Hands out a copy made under the lock, so the remover runs without removerMu held, and installing
// another one meanwhile does not disturb a call in progress.
Jorv2SessionRemover installedSessionRemover() {
  std::lock_guard<std::mutex> g(removerMu);
  return sessionRemover();
}

// The clusters whose AWS teardown runs now: a repeated delete must not start a second one.
std::mutex tearingMu;
std::set<uint32_t> tearingDown;

bool tearing(uint32_t id) {
  std::lock_guard<std::mutex> g(tearingMu);
  return tearingDown.count(id) != 0;
}

std::mutex bringUpMu;
// A multiset, because marks for the same cluster may overlap: with two marks on cluster 7 it holds
// 7 twice, and BringUpRunning(7) stays true until both are gone.
std::multiset<uint32_t> bringingUp;


void logged(app::Context& ctx, const base::Error& err) {
  if (err) ctx.Log().Error(err);
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 127 can have.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Every row of the cluster, in the order of the teardown; each failure is logged and the next
// deletion made.
void deleteClusterRows(app::Context& ctx, const db::Cluster& row, bool wasEnabled) {
  db::Handle& h = ctx.DB();
  const uint32_t id = row.ID;
  logged(ctx, db::DeleteNodesByCluster(h, id));
  logged(ctx, db::DeleteCoresByCluster(h, id));
  logged(ctx, db::DeleteSupportSessionsByClusterID(h, id));
  logged(ctx, db::DeleteStoragesByCluster(h, id));
  logged(ctx, db::DeleteReposByCluster(h, id));
  logged(ctx, db::DeleteInstancesByCluster(h, id));
  logged(ctx, db::DeletePCIDevsByCluster(h, id));
  logged(ctx, db::DeleteImagesByCluster(h, id));
  logged(ctx, db::DeleteInstanceInterfacesByCluster(h, id));
  logged(ctx, db::DeleteVDisksByCluster(h, id));
  logged(ctx, db::DeleteFlavorsByClusterID(h, id));
  logged(ctx, db::DeleteTessikMessagesByCluster(h, id));
  logged(ctx, db::DeleteLocationByCluster(h, id));
  logged(ctx, db::DeleteClusterHealthStatusByCluster(h, id));

  // The flag is passed in because the row's own state already reads DeletingCluster by now.
  if (wasEnabled) {
    ctx.Log().Info("Remove the JORV2 session from the cluster.");
    // An empty std::function tests false, which is the case when no remover is installed.
    if (Jorv2SessionRemover remove = installedSessionRemover()) {
      logged(ctx, remove(ctx, row.Port));
    } else {
      ctx.Log().Error("The server's sessions at the cluster cannot be removed here");
    }
  }
  ctx.Log().Info("Removing public key from authorized keys.");
  logged(ctx, removeClusterKeyUnlessShared(ctx, row));

  ctx.Log().Info("Removing recipes VMs.");
  // The VMs of a recipe are found through the recipe's ID, so the recipes are listed and their VMs
  // deleted before the recipe rows go.
  auto [recipes, rerr] = db::GetRecipesByClusterID(h, id);
  if (rerr) {
    ctx.Log().Error(rerr);
  } else {
    for (const auto& r : recipes) logged(ctx, db::DeleteRecipesVMByRecipeID(h, r.ID));
  }
  ctx.Log().Info("Removing recipes.");
  logged(ctx, db::DeleteRecipesByClusterID(h, id));

  // Templates, scheduled snapshots, permissions and VNCs are deleted by resource group ID, so the
  // groups are read here and their own rows removed only after those four passes.
  auto [groups, gerr] = db::GetResourceGroupsFromCluster(h, id);
  if (gerr) {
    ctx.Log().Error(gerr);
  } else {
    ctx.Log().Info("Deleting Templates of the resource groups.");
    for (const auto& g : groups) logged(ctx, db::DeleteTemplatesByResourceGroup(h, g.ID));
    ctx.Log().Info("Deleting schedules snapsots of the resource groups.");
    for (const auto& g : groups) logged(ctx, db::DeleteScheduledSnapshotsByResourceGroupID(h, g.ID));
    ctx.Log().Info("Deleting permissions of the resource groups.");
    for (const auto& g : groups) logged(ctx, db::DeletePermissionsFromResourceGroup(h, g.ID));
    ctx.Log().Info("Delete VNCs of the instances of the resource groups.");
    for (const auto& g : groups) logged(ctx, db::DeleteInstanceVNCByResourceGroup(h, g.ID));
    ctx.Log().Info("Deleting move statuses of the cluster.");
    // A move refers to the cluster as its source or as its destination, hence two deletions.
    logged(ctx, db::DeleteMoveStatusesBySrcCluster(h, id));
    logged(ctx, db::DeleteMoveStatusesByDestCluster(h, id));
    ctx.Log().Info("Deleting the resource group.");
    logged(ctx, db::DeleteResourceGroupsFromCluster(h, id));

    uxlog::Info("Deleting the networks' subnets.");
    // Subnets, group links and path maps hang on the network's ID, which has to be collected
    // before DeleteNetworksByClusterID removes the rows that hold it. The datastores below follow
    // the same order.
    auto [networks, nerr] = db::GetNetworksByClusterID(h, id);
    for (const auto& n : networks) {
      if (auto e = db::DeleteSubnetsByNetworkID(h, n.ID)) uxlog::Error(e);
      if (auto e = db::DeleteResourceGroupNetworksByNetworkID(h, n.ID)) uxlog::Error(e);
      if (auto e = db::DeleteNetworkPathMapsByNetworkID(h, n.ID)) uxlog::Error(e);
    }
    ctx.Log().Info("Deleting the networks.");
    logged(ctx, db::DeleteNetworksByClusterID(h, id));

    ctx.Log().Info("Deleting the datastores.");
    auto [datastores, derr] = db::GetDatastoresByClusterID(h, id);
    for (const auto& d : datastores) {
      if (auto e = db::DeleteResourceGroupDatastoresByDatastoreID(h, d.ID)) uxlog::Error(e);
    }
    logged(ctx, db::DeleteDatastoresByClusterID(h, id));
  }

  ctx.Log().Info("Deleting the disks.");
  logged(ctx, db::DeleteDisksByClusterID(h, id));
  ctx.Log().Info("Deleting the PCI Devs.");
  logged(ctx, db::DeletePCIDevsByCluster(h, id));
  ctx.Log().Info("Deleting the Platform Devs.");
  logged(ctx, db::DeletePLTDevsByCluster(h, id));
}


}  // namespace

void SetJorv2SessionRemover(Jorv2SessionRemover f) {
  std::lock_guard<std::mutex> g(removerMu);
  sessionRemover() = std::move(f);
}

// Answers false when the row cannot be read, so an unknown state counts as not deletable.
bool canBeDeleted(app::Context& ctx, uint32_t clusterID) {
  auto [row, err] = db::GetCluster(ctx.DB(), clusterID);
  if (err) {
    ctx.Log().Error("Could not read cluster ", clusterID, ": ", err);
    return false;
  }
  if (row.State() != db::ClusterStatus::Disabled) {
    auto [from, ferr] = db::GetOngoingMovesBySrcClusterID(ctx.DB(), clusterID);
    auto [to, terr] = db::GetOngoingMovesByDestClusterID(ctx.DB(), clusterID);
    if (!from.empty() || !to.empty()) return false;
  }
  // Either sign of a build is enough: the status stored in the row, or a BringUpMark held in this
  // process, which still blocks once the status has moved past building.
  if (db::IsAWSBuilding(db::ParseAWSClusterStatus(row.Status)) || BringUpRunning(clusterID)) {
    ctx.Log().Info("AWS cluster can not be deleted " + std::to_string(clusterID) + " as it is being created");
    return false;
  }
  return true;
}

BringUpMark::BringUpMark(uint32_t clusterID) : id_(clusterID) {
  std::lock_guard<std::mutex> g(bringUpMu);
  bringingUp.insert(id_);
}

bool BringUpRunning(uint32_t id) {
  std::lock_guard<std::mutex> g(bringUpMu);
  return bringingUp.count(id) != 0;
}

// Erases through an iterator to drop a single entry; erasing by value would also remove the
// entries of other marks on the same cluster.
BringUpMark::~BringUpMark() {
  std::lock_guard<std::mutex> g(bringUpMu);
  auto it = bringingUp.find(id_);
  if (it != bringingUp.end()) bringingUp.erase(it);
}

base::Result<base::Empty> DeleteCluster(app::Context& ctx, uint32_t clusterID) {
  // Declared in this order so the cluster's lock goes first and the Locked mode after it.
  app::LockedMode mode;
  peer::ClusterLock lock(clusterID);
  db::Handle& h = ctx.DB();

  // Read ahead of any deletion because the AWS teardown finds the cluster's resources by this UUID
  // together with the cluster ID.
  auto [jorvUUID, uerr] = NewInfoCtrl(ctx).GetJORVUUIDDB();
  if (uerr) {
    ctx.Log().Error(uerr);
    return {{}, errors::Refuse(404, 10127105, "JorvUUID does not exist. It can be created.")};
  }
  auto [row, err] = db::GetCluster(h, clusterID);
  if (err) {
    ctx.Log().Warn(err);
    return {{}, errors::Refuse(404, 10100106, "Could not delete cluster.")};
  }
  // The cluster's lock does not cover this case: the teardown task outlives the call that started
  // it, and the row exists until the task ends.
  if (tearing(clusterID)) {
    ctx.Log().Info("The cluster's cloud teardown is still running");
    return {{}, errors::Refuse(409, 10100109, "Cluster deletion cannot proceed.")};
  }
  if (!canBeDeleted(ctx, clusterID)) {
    ctx.Log().Info("Cluster deletion cannot proceed.");
    return {{}, errors::Refuse(409, 10100109, "Cluster deletion cannot proceed.")};
  }
  // Taken before SetState below overwrites the state; the provider detach and the session removal
  // both depend on it.
  const bool wasEnabled = row.State() == db::ClusterStatus::Enabled;
  row.RequestID = ctx.GetRequestID();
  (void)db::updateFields(h, row, "cluster", {"RequestID"});

  if (row.GeneralStorageProviderID && wasEnabled) {
    ctx.Log().Info("Deassigning general storage provider from cluster.");
    // The detach takes the cluster's lock itself.
    lock.Release();
    base::Error derr = NewProviderCtrl(ctx).DeassignProviderFromCluster(*row.GeneralStorageProviderID, clusterID).err;
    // The detach error is kept until the lock is held again and then only logged, so a failed
    // detach does not stop the deletion.
    lock.Retake();
    logged(ctx, derr);
  }

  // The lock may have been free for a while, so the earlier copy of the row can be stale or the
  // row gone; the new copy is used from here on.
  auto [again, aerr] = db::GetCluster(h, clusterID);
  if (aerr) {
    ctx.Log().Warn(aerr);
    return {{}, errors::Refuse(404, 10100106, "Could not delete cluster.")};
  }
  row = again;
  row.SetState(db::ClusterStatus::DeletingCluster);
  (void)db::updateFields(h, row, "cluster", {"Status"});

  deleteClusterRows(ctx, row, wasEnabled);

  std::string reqID = ctx.GetRequestID(), user = ctx.GetLoggedInUser();
  // Compared in lower case, so "AWS" and "aws" both take the cloud path.
  if (lower(row.Host) == "aws") {
    if (!row.ExecutionProviderID) {
      ctx.Log().Error("AWS cluster deletion cannot proceed due to missing execution provider attribute.");
      return {{}, errors::Refuse(409, 10100139, "AWS cluster deletion cannot proceed due to missing execution provider attribute.")};
    }
    {
      std::lock_guard<std::mutex> g(tearingMu);
      // Entered before the task starts and while the cluster's lock is held, so a second request
      // that gets the lock next already sees the teardown.
      tearingDown.insert(clusterID);
    }
    uint32_t provider = *row.ExecutionProviderID;
    // Captures by value and builds its own context from the request ID and user, since this call's
    // locals and ctx may be gone when the task runs.
    StartClusterTask([=] {
      auto job = app::Context::Job(reqID, user);
      deleteAWSCluster(job, jorvUUID, provider, row.Region, row);
      // Reached after a failed teardown too, so tearing() no longer turns away a repeated delete
      // of a row that stayed.
      std::lock_guard<std::mutex> g(tearingMu);
      tearingDown.erase(clusterID);
    });
  } else {
    ctx.Log().Info("Revoke expose cluster access.");
    StartRevokeExposeClusterAccess(ctx, row.Port);
    ctx.Log().Info("Deleting entry from db.");
    // A failure here returns before the key pair files are removed.
    if (base::Error derr = row.Delete(h)) {
      ctx.Log().Error(derr);
      return {{}, errors::Refuse(500, 10100107, "Could not delete cluster.")};
    }
  }

  // For an AWS cluster this does not wait for the background teardown, which may still be running.
  RemoveSSHKeyPairFiles(ctx, clusterID);
  return {{}, {}};
}

}  // namespace models
