/*
 * Accepts requests to move a VM to a resource group of a chosen cluster and keeps the records by
 * which moves are followed. MoveInstanceToCluster checks the request, starts a backup, inserts a
 * record through initMoveStatus and hands both to a background job, so the caller is answered
 * before the move is done. Progress is saved by updateMoveStatus, which also raises an alert when
 * the step's text changes. Backup work goes through the one shared table that MoveBackups returns.
 * Reads and deletion pass LoadAllowedGroup first and then work on records of that source group,
 * and UpdateMovesAfterJorvRestart closes records still marked ongoing.
 */
#include "models/backups/moves.hpp"

#include <arpa/inet.h>

#include <chrono>
#include <regex>

#include "app/jobs.hpp"
#include "models/backups/backups.hpp"
#include "models/clusters/clusters.hpp"
#include "db/clusters/alert.hpp"
#include "db/storage/datastore.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "db/backups/vm_backup.hpp"
#include "app/mode.hpp"
#include "models/backups/move_job.hpp"
#include "models/accounts/permissions.hpp"

namespace models {

namespace {


bool Allowed(std::string_view role, uint32_t rgID) { return HasPermissionAtRG(std::string(role), rgID); }

bool WellFormedIP(const std::string& s) {
  if (s.empty()) return true;
  // Sixteen bytes hold an IPv6 address, the larger of the two forms that inet_pton may write here.
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Six pairs of hex digits joined by colons, in either case: "aa:bb:cc:00:11:22" passes, the same
// with dashes does not. The pattern is static, so it is compiled once and not for each interface.
bool WellFormedMAC(const std::string& s) {
  static const std::regex mac("^[0-9A-Fa-f]{2}(:[0-9A-Fa-f]{2}){5}$");
  return s.empty() || std::regex_match(s, mac);
}

// The group's record as the list and read operations load it: 404 with the caller's code and
// message, then the role's right on it.
base::Result<db::ResourceGroup> LoadAllowedGroup(instanceCtrl& ic, uint32_t rgID, std::string_view role,
                                                 int64_t notFoundCode, const char* notFound, int64_t deniedCode) {
  auto& log = ic.Ctx().Log();
  // Access first: a role without the right learns nothing of which groups exist.
  if (!Allowed(role, rgID)) {
    log.Error("User with Role:", role, "does not have access on the RG");
    return {{}, errors::Refuse(403, deniedCode, "You are not allowed to access the Resource Group and its resources.")};
  }
  auto [rg, err] = db::GetResourceGroup(ic.Ctx().DB(), rgID);
  if (err) {
    log.Error(err);
    // A read error of whatever kind is answered as not found; its cause goes to the log alone.
    return {{}, errors::Refuse(404, notFoundCode, notFound)};
  }
  return {rg, {}};
}

}  // namespace

bool WellFormedInterface(const InstanceInterface& f) {
  return WellFormedIP(f.IP) && WellFormedIP(f.AssociatedIP) && WellFormedMAC(f.MAC);
}

// The values are matched to the fields of MoveStatus by position. Neighbours often share a type,
// such as SrcResourceGroupID and InstanceID, so a field moved in the struct but not here would
// still compile and serve swapped values.
MoveStatus serializeMoveStatus(const db::MoveStatus& r) {
  return MoveStatus{r.ID,           r.SrcResourceGroupID, r.InstanceID, r.InstanceName, r.SrcClusterID,
                    r.SrcClusterName, r.DestClusterID,    r.DestClusterName, r.Ongoing,  r.Status,
                    r.Result,       r.CompletionTimeSecs, r.RequestID};
}

std::vector<MoveStatus> seriallizeMoveStatuses(const std::vector<db::MoveStatus>& rows) {
  std::vector<MoveStatus> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(serializeMoveStatus(r));
  return out;
}

// The table is a function-local static handed out by reference: replacing an entry changes it for
// the whole process, including jobs already running. Nothing locks it, so entries should be
// replaced while no move is in progress.
MoveBackupOps& MoveBackups() {
  static MoveBackupOps ops{
      .create = [](instanceCtrl& ic, uint32_t instanceID, std::string_view role) {
        return CreateInstanceBackup(ic, instanceID, "", std::nullopt, role);
      },
      .waitEnabled = [](instanceCtrl& ic, uint32_t backupID) -> base::Result<std::pair<db::Template, uint32_t>> {
        // The controller's own result type is reduced to the pair of row and seconds waited, which
        // keeps that type out of the table's signature.
        auto [waited, err] = templateCtrl(ic.Ctx()).WaitForTemplateToBecomeEnabled(backupID);
        if (err) return {{}, err};
        return {{std::move(waited.row), waited.seconds}, {}};
      },
      .remove = [](instanceCtrl& ic, uint32_t rgID, uint32_t backupID, std::string_view role) -> base::Error {
        return templateCtrl(ic.Ctx()).DeleteTemplate(rgID, backupID, role).err;
      },
      .ongoingOnCluster = [](instanceCtrl& ic, uint32_t clusterID) {
        return templateCtrl(ic.Ctx()).getOngoingBackupsForCluster(clusterID);
      },
  };
  return ops;
}

base::Error validateMove(instanceCtrl& ic, uint32_t instanceID, uint32_t rgID, std::string_view role,
                          uint32_t srcClusterID) {
  auto& log = ic.Ctx().Log();
  auto& h = ic.Ctx().DB();
  // Logs the text and returns it with an HTTP status but no error code; MoveInstanceToCluster adds
  // the code when it wraps the error.
  auto refuse = [&](int status, std::string text) {
    log.Error(text);
    return base::Error(std::move(text)).WithStatus(status);
  };
  auto [vm, verr] = ic.GetInstance(instanceID, rgID, role);
  if (verr) return refuse(404, "Could not find the instance on the cluster.");
  // The comparison is case-sensitive: "hvm" passes and "HVM" is refused.
  if (vm.VMType != "hvm") return refuse(501, "Move is only supported for HVM instances.");
  // One disk entry is still accepted; the refusal begins at two.
  if (vm.VDisks.size() > 1) return refuse(501, "Move is not supported for instances with extra drives.");
  const db::InstanceState vmState = db::ParseInstanceState(vm.State);
  if (vmState != db::InstanceState::Active && vmState != db::InstanceState::Shutoff) {
    log.Error("Instance ", instanceID, " is in state ", vm.State);
    return refuse(501, "Move is only supported for instances which are in either ACTIVE or SHUTOFF state.");
  }
  auto [moves, merr] = db::GetMoveStatusesForInstance(h, instanceID);
  // An error that ReadFailed does not count as a failed read does not refuse the move; the check
  // goes on with the rows returned. The backup lookup below follows the same rule.
  if (merr && db::ReadFailed(merr)) return refuse(500, merr.Text());
  for (const auto& m : moves) {
    // Ended moves stay on record and must not block a new one, nor does an ongoing move that
    // started from another cluster.
    if (m.Ongoing && m.SrcClusterID == srcClusterID) {
      log.Warn("Instance ", instanceID, " is being moved from cluster ", m.SrcClusterID, " to cluster ",
               m.DestClusterID);
      return refuse(409, "Another move operation is ongoing for this VM.");
    }
  }
  auto [running, berr] = db::GetOngoingTemplatesByRGAndInsID(h, rgID, instanceID);
  if (berr && db::ReadFailed(berr)) return refuse(500, berr.Text());
  if (!running.empty()) return refuse(409, "Cannot start instance move as a backup is ongoing for this instance.");
  const uint32_t count = MoveBackups().ongoingOnCluster(ic, srcClusterID);
  log.Info("Ongoing backups on this cluster: ", count);
  // The new backup would come on top of those counted, so reaching the limit already refuses: with
  // a limit of 3, two running backups let the move start and three do not.
  if (static_cast<int64_t>(count) >= ic.Ctx().Conf().MaxParallelBackupsPerCluster)
    return refuse(409, "Cannot start instance move as the limit for simultaneous backups per cluster has been reached.");
  return {};
}

db::MoveStatus initMoveStatus(instanceCtrl& ic, uint32_t srcRGID, uint32_t instanceID, const std::string& instanceName,
                              uint32_t srcClusterID, const std::string& srcClusterName, uint32_t destClusterID,
                              const std::string& destClusterName) {
  db::MoveStatus r;
  r.SrcResourceGroupID = srcRGID, r.InstanceID = instanceID, r.InstanceName = instanceName;
  r.SrcClusterID = srcClusterID, r.SrcClusterName = srcClusterName;
  r.DestClusterID = destClusterID, r.DestClusterName = destClusterName;
  // Result starts as true and means that nothing has failed so far; it tells success only once
  // Ongoing is false.
  r.Ongoing = true, r.Status = "1/6 Creating VM Backup", r.Result = true, r.CompletionTimeSecs = 0;
  r.RequestID = ic.GetRequestID();
  if (auto err = r.Create(ic.Ctx().DB())) ic.Ctx().Log().Error(err);
  return r;
}

// The caller's record is changed as well as the stored row, so the same object must be passed from
// step to step for the comparison with the previous text to work.
void updateMoveStatus(instanceCtrl& ic, db::MoveStatus& rec, bool ongoing, bool result, const std::string& status,
                      std::chrono::system_clock::time_point start) {
  auto& h = ic.Ctx().DB();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - start).count();
  // Fractions are cut off, so 2.5 seconds are stored as 2. The system clock can be set back during
  // a move; a negative span becomes 0 instead of wrapping to a huge unsigned number.
  rec.CompletionTimeSecs = secs > 0 ? static_cast<uint32_t>(secs) : 0;
  rec.Ongoing = ongoing;
  rec.Result = result;
  // Compares with the previous text, so rec.Status may be overwritten only after this block.
  // Result, in contrast, is already the new value, as the alert's level and description are chosen
  // from it.
  if (status != rec.Status) {
    db::Alert a;
    a.ObjectType = "Instance";
    a.SubType = "MoveInstance";
    a.ClusterID = rec.SrcClusterID;
    // The alert points to the move record, not to the VM, although its object type is "Instance".
    a.ObjectID = std::to_string(rec.ID);
    a.Title = "Process " + status;
    a.Level = rec.Result ? "Success" : "Failure";
    a.Description = rec.Result ? status : "Failed at step: " + status;
    if (auto err = a.Create(h)) ic.Ctx().Log().Error(err);
  }
  rec.Status = status;
  if (auto err = rec.Update(h)) ic.Ctx().Log().Error(err);
}

base::Result<MoveStatus> MoveInstanceToCluster(instanceCtrl& ic, uint32_t instanceID, std::optional<uint32_t> rgID,
                                               const MoveInstanceOpts& opts, std::string_view role) {
  app::LockedMode locked;
  auto& ctx = ic.Ctx();
  auto& log = ctx.Log();
  auto& h = ctx.DB();
  log.Info("Move request: ", json::Dump(opts));
  // Both stay 0 until the instance is loaded. The lambda below captures them by reference, so
  // refusals after that point carry the real IDs, while an unknown instance is reported with 0.
  uint32_t alertCluster = 0, alertInstance = 0;
  // Every refusal of the request goes through here, so that each leaves a log line and an alarm
  // entry. The description replaces the message in the alarm alone; the caller still gets the
  // message.
  auto fail = [&](int status, int64_t code, const std::string& message,
                  std::optional<std::string> description = std::nullopt) -> base::Result<MoveStatus> {
    log.Error(message);
    CreateInstanceAlarmEntry(h, description.value_or(message), "Failure", "Failed to move Instance to cluster",
                             alertCluster, alertInstance);
    return {{}, errors::Refuse(status, code, message)};
  };

  auto [inst, ierr] = db::GetInstanceByID(h, instanceID);
  if (ierr) return fail(404, 10109198, "Instance not found.");
  alertCluster = inst.ClusterID, alertInstance = inst.ID;
  // Rights before anything else of the VM or the destination is told.
  if (!Allowed(role, inst.ResourceGroupID))
    return fail(403, 10109162, "You are not allowed to access the source Resource Group.");
  // An instance in another group is answered as not found, and only after the role's right on its
  // real group has been checked.
  if (rgID && *rgID != inst.ResourceGroupID) return fail(404, 10109209, "Instance not found in the given Resource Group.");
  auto [srcRG, rerr] = db::GetResourceGroup(h, inst.ResourceGroupID);
  if (rerr) return fail(404, 10109161, "Resource Group not found.");
  if (!Allowed(role, opts.DestResourceGroupID))
    return fail(403, 10109163, "You are not allowed to access the destination Resource Group.");
  // The group is looked up together with the cluster, so an existing group paired with the wrong
  // cluster ID is not found.
  auto [destRG, derr] = db::GetResourceGroupByClusterAndID(h, opts.DestClusterID, opts.DestResourceGroupID);
  if (derr) return fail(404, 10112121, "Destination Resource Group not found.", "Resource Group not found.");
  if (destRG.ID == srcRG.ID)
    return fail(422, 10109166, "The destination Resource Group is the source Resource Group.");
  auto [srcCl, scerr] = db::GetCluster(h, srcRG.ClusterID);
  if (scerr) return fail(404, 10109164, "Source Cluster not found.");
  auto [destCl, dcerr] = db::GetCluster(h, opts.DestClusterID);
  if (dcerr) return fail(404, 10109165, "Destination Cluster not found.");
  if (destCl.State() != db::ClusterStatus::Enabled) return fail(500, 10109165, "Destination Cluster is not connected.");
  // Both providers must be known to be set before the comparison below dereferences them. They
  // must also be equal: 5 on one side and 6 on the other is refused.
  if (!srcCl.GeneralStorageProviderID)
    return fail(422, 10109224, "Source Cluster has no general storage provider assigned.");
  if (!destCl.GeneralStorageProviderID)
    return fail(422, 10109225, "Destination Cluster has no general storage provider assigned.");
  if (*srcCl.GeneralStorageProviderID != *destCl.GeneralStorageProviderID)
    return fail(422, 10109226, "Source and destination clusters have different general storage providers.");
  // One malformed entry refuses the whole request; an empty list passes.
  for (const auto& f : opts.DestNetworks)
    if (!WellFormedInterface(f)) return fail(400, 10109160, "Invalid Request data provided.");

  // The instance is checked under the group it was found in, not under the optional rgID. An error
  // without a status would be answered as 500.
  if (auto verr = validateMove(ic, inst.ID, inst.ResourceGroupID, role, srcCl.ID))
    return fail(verr.Status() ? verr.Status() : 500, 10109166, verr.Text(), "validation error: " + verr.Text());
  // Checked before the backup starts, so that a wrong datastore leaves no backup behind.
  auto [ds, dserr] = db::GetDatastoreByClusterIDAndID(h, destCl.ID, opts.DestRootDatastoreID);
  if (dserr) return fail(404, 10109406, "Destination Datastore not found.");

  auto [backup, berr] = MoveBackups().create(ic, inst.ID, role);
  if (berr) return fail(berr.Status() ? berr.Status() : 500, 10109167, "Failed to initiate backup of Instance before Move.");
  CreateInstanceAlarmEntry(h, "Started template creation for template ID " + std::to_string(backup.ID), "Success",
                           "Move Instance to cluster", alertCluster, alertInstance);

  // The record is inserted only once the backup has started, so a refused backup leaves no record
  // that looks ongoing.
  db::MoveStatus rec =
      initMoveStatus(ic, srcRG.ID, inst.ID, inst.Name, srcCl.ID, srcCl.Name, destCl.ID, destCl.Name);
  // The job gets its own copy of rec, and the datastore goes in by its QuenlorID instead of the
  // row ID used in the request.
  MoveJobInput in{srcRG.ID,          inst.ID,           std::string(role), srcCl.ID, srcCl.Name,
                  destCl.ID,         destCl.Name,       destRG.ID,         ds.QuenlorID, opts.DestNetworks,
                  backup.ID,         rec};
  // Taken before the job starts, so the answer shows the first step however fast the job gets on.
  MoveStatus served = serializeMoveStatus(rec);
  // The job can outlive this request and its context, so it gets a copy of the log and builds its
  // own context and controller. Database and configuration are captured as pointers and must live
  // until the job ends.
  uxlog::RequestLog jobLog = log;
  sql::DB* database = &h;
  const confs::Configuration* conf = &ctx.Conf();
  // The lambda is mutable because it moves the input out of its own capture, which also means that
  // it can run only once.
  const bool started = app::Jobs().Start([jobLog, database, conf, in = std::move(in)](std::stop_token) mutable {
    app::Context job(jobLog, *database, *conf);
    instanceCtrl jic(job);
    moveInstance(jic, std::move(in));
  });
  if (!started) {
    // No job will ever end the record: end it here.
    updateMoveStatus(ic, rec, false, false, rec.Status, std::chrono::system_clock::now());
    log.Error("Failed to start the move job.");
  }
  return {served, {}};
}

base::Result<std::vector<MoveStatus>> GetInstancesMoveStatus(instanceCtrl& ic, uint32_t rgID, std::string_view role) {
  auto [rg, err] = LoadAllowedGroup(ic, rgID, role, 10109187, "Resource Group not found.", 10109188);
  if (err) return {{}, err};
  auto [rows, lerr] = db::GetMoveStatusesBySrcResourceGroupID(ic.Ctx().DB(), rg.ID);
  // A failed read is logged and does not refuse the request; the answer holds whatever rows came
  // back.
  if (lerr) ic.Ctx().Log().Error(lerr);
  return {seriallizeMoveStatuses(rows), {}};
}

base::Result<MoveStatus> GetInstanceMoveStatus(instanceCtrl& ic, uint32_t moveID, uint32_t rgID,
                                               std::string_view role) {
  auto [rg, err] = LoadAllowedGroup(ic, rgID, role, 10109187, "Move Operation not found.", 10109188);
  if (err) return {{}, err};
  auto [rec, merr] = db::GetMoveStatusByID(ic.Ctx().DB(), moveID);
  // A record of another group gets the same answer as a missing one, so a caller cannot find out
  // which move IDs exist elsewhere.
  if (merr || rec.SrcResourceGroupID != rg.ID) return {{}, errors::Refuse(404, 10109187, "Move Operation not found.")};
  return {serializeMoveStatus(rec), {}};
}

base::Result<base::Empty> DeleteInstanceMove(instanceCtrl& ic, uint32_t rgID, std::string_view role, uint32_t moveID) {
  auto [rg, err] = LoadAllowedGroup(ic, rgID, role, 10109191, "Resource Group not found.", 10100002);
  if (err) return {{}, err};
  auto& h = ic.Ctx().DB();
  auto [rec, merr] = db::GetMoveStatusByID(h, moveID);
  if (merr || rec.SrcResourceGroupID != rg.ID) return {{}, errors::Refuse(404, 10109192, "Move Operation not found.")};
  // Ongoing is the only state that blocks deletion; a failed move can be deleted like a finished
  // one.
  if (rec.Ongoing) return {{}, errors::Refuse(409, 10109193, "Cannot delete move record as it is still ongoing.")};
  if (auto derr = rec.Delete(h)) {
    ic.Ctx().Log().Error(derr);
    return {{}, derr.WithStatus(500)};
  }
  return {{}, {}};
}

// It cannot tell a record left behind from one whose job is running, so it has to run before new
// moves are accepted.
void UpdateMovesAfterJorvRestart(app::Context& ctx) {
  // One start time serves all rows, so the stored duration covers only this loop and replaces the
  // one saved before.
  const auto now = std::chrono::system_clock::now();
  instanceCtrl ic(ctx);
  auto [rows, err] = db::GetOngoingMoves(ctx.DB());
  if (err) ctx.Log().Error(err);
  for (auto& r : rows) updateMoveStatus(ic, r, false, false, "Move failed due to JORV restart", now);
}

}  // namespace models
