#include "models/backups/move_job.hpp"

#include <chrono>
#include <optional>

#include "peer/controller_call.hpp"
#include "db/backups/vm_backup.hpp"
#include "models/storage/images.hpp"
#include "app/mode.hpp"
#include "models/backups/move_waits.hpp"
#include "models/backups/moves.hpp"

namespace models {

namespace {

// What a failed move leaves to undo, run on every way out after the first read of the VM.
struct Cleanup {
  instanceCtrl& ic;
  const MoveJobInput& in;
  std::optional<uint32_t> createdFlavor;  // made for the move
  bool keepFlavor = false;                // a VM on the destination uses it
  bool sourceStopped = false;             // stopped by the move, to start again on failure
  uint32_t strayVM = 0;                   // controller ID of a new VM that a failed step left

  void Run(bool moved) {
    auto& ctx = ic.Ctx();
    auto& log = ctx.Log();
    if (!moved && strayVM) RemoveStrayVM();
    if (!moved && sourceStopped) {
      auto [res, err] = ic.DoInstanceAction(in.InstanceID, in.Role, "start", in.SrcResourceGroupID);
      if (err) log.Error("Failed to start the source VM again: ", err.Text());
    }
    if (createdFlavor && !keepFlavor) {
      if (auto err = DeleteFlavorFromCluster(ic, *createdFlavor, in.DestClusterID)) log.Error(err);
    }
    if (auto err = MoveBackups().remove(ic, in.SrcResourceGroupID, in.BackupID, in.Role)) {
      log.Error(err);
      CreateInstanceAlarmEntry(ctx.DB(), "Failed to delete the template ID " + std::to_string(in.BackupID), "Failure",
                               "Failed to move Instance to cluster", in.SrcClusterID, in.InstanceID);
    } else {
      log.Info("Deleted the template ID ", in.BackupID);
    }
  }

  void RemoveStrayVM() {
    auto& ctx = ic.Ctx();
    auto [cl, cerr] = peer::LoadCluster(ctx, in.DestClusterID, {});
    if (cerr) {
      ctx.Log().Error("Failed to remove the new VM ", strayVM, ": ", cerr.Text());
      keepFlavor = true;
      return;
    }
    auto [res, err] = peer::SendToController(ctx, cl,
                                       {.method = "DELETE", .path = "api/instances/" + std::to_string(strayVM),
                                        .failureLog = "Failed to delete instance on cluster using port:"});
    if (err) {
      ctx.Log().Error("Failed to remove the new VM ", strayVM, ": ", err.Text());
      keepFlavor = true;  // the VM stays, and with it its flavor
    }
  }
};

}  // namespace

void moveInstance(instanceCtrl& ic, MoveJobInput in) {
  app::LockedMode locked;
  auto& ctx = ic.Ctx();
  auto& log = ctx.Log();
  auto& h = ctx.DB();
  const auto start = std::chrono::system_clock::now();
  db::MoveStatus& rec = in.Record;
  auto set = [&](const std::string& status) { updateMoveStatus(ic, rec, true, true, status, start); };
  auto alert = [&](const std::string& title, const std::string& description) {
    CreateInstanceAlarmEntry(h, description, "Failure", title, in.SrcClusterID, in.InstanceID);
  };

  auto [vm, verr] = ic.GetInstance(in.InstanceID, std::nullopt, in.Role);
  if (verr) {
    log.Error(verr);
    CreateInstanceAlarmEntry(h, "Could not get information for instance ID " + std::to_string(in.InstanceID),
                             "Failure", "Failed to move Instance to cluster", in.SrcClusterID, 0);
    updateMoveStatus(ic, rec, false, false, rec.Status, start);
    return;
  }

  Cleanup cleanup{ic, in};
  // A failed step: the record ends with `status` (empty: the text it has), its alert is written
  // and what the move made is undone.
  auto failStep = [&](const std::string& status, const std::string& title, const std::string& why) {
    log.Error(why);
    alert(title, why);
    updateMoveStatus(ic, rec, false, false, status.empty() ? rec.Status : status, start);
    cleanup.Run(false);
  };

  // Step 1: the backup.
  auto [backup, berr] = MoveBackups().waitEnabled(ic, in.BackupID);
  if (berr) return failStep("Backup failed", "Failed to successfully create a new backup", berr.Text());
  log.Info("Backup ", backup.first.Filename, " enabled after ", backup.second, " seconds.");
  set("1/6 Created VM Backup");

  // Step 2: the backup as an image on the destination.
  imageCtrl images(ctx);
  if (auto [ok, rerr] = images.refreshOnQuenlor(in.DestClusterID); rerr)
    return failStep("", "Failed to refresh images on destination cluster ID", rerr.Text());
  log.Info("Refreshed images on the destination cluster.");
  set("2/6 Downloading Image on destination");
  auto [image, ierr] = images.downloadByFilenameAndWaitEnabled(in.DestResourceGroupID, backup.first.Filename, in.Role);
  if (ierr) return failStep("Downloading Image failed", "Failed to download the image for backup", ierr.Text());
  set("2/6 Downloaded Image on destination");

  // Step 3: a flavor, then the source stopped.
  auto [flavor, ferr] = getOrCreateFlavorFromCluster(ic, in.SrcResourceGroupID, in.InstanceID, in.Role, in.DestClusterID);
  if (ferr) return failStep("Getting Flavor failed", "Failed to get flavor from the destination cluster", ferr.Text());
  if (flavor.Created) cleanup.createdFlavor = flavor.ID;
  log.Info(flavor.Created ? "Created flavor ID " : "Using flavor ID ", flavor.ID, " on cluster ID ", in.DestClusterID);
  set("3/6 Stopping Source VM");
  if (db::ParseInstanceState(vm.State) == db::InstanceState::Active) {
    cleanup.sourceStopped = true;
    if (auto serr = StopInstanceAndWaitShutoff()(ctx, in.SrcResourceGroupID, in.InstanceID, in.Role))
      return failStep("Stopping Source VM failed", "Failed to stop the VM", serr.Text());
  }

  // Step 4: the new VM.
  set("4/6 Creating Destination VM");
  auto [made, cerr] = CreateInstanceAndWaitActive(ic, in.Role, vm.Name, in.DestClusterID, image.ID, flavor.ID,
                                                  in.DestResourceGroupID, in.DestRootDatastore, in.DestNetworks);
  if (cerr) {
    cleanup.strayVM = made.QuenlorID;
    return failStep("Creating destination VM failed", "Failed to create instance on the destination cluster",
                    cerr.Text());
  }
  log.Info("Created instance ID ", made.ID, " on cluster ID ", in.DestClusterID);
  // From here the new VM stays whatever happens: the source may already be going.
  cleanup.keepFlavor = true;
  cleanup.sourceStopped = false;

  // Step 5: the source deleted.
  set("5/6 Deleting Source VM");
  if (auto derr = DeleteInstanceAndWaitDisappear(ic, in.SrcResourceGroupID, in.InstanceID, in.Role))
    return failStep("Deleting Source failed", "Failed to delete the VM", derr.Text());

  log.Info("Move completed successfully.");
  CreateInstanceAlarmEntry(h, "completed successfully", "Success", "Move instance completed successfully.",
                           in.SrcClusterID, in.InstanceID);
  if (ctx.Conf().KeepCompletedMoveHistory) {
    updateMoveStatus(ic, rec, false, true, "Complete", start);
  } else if (auto err = rec.Delete(h)) {
    log.Error(err);
  }
  cleanup.Run(true);
}

}  // namespace models
