/*
 * Creates, lists, deletes and waits for VM backups, keeping a local row for each backup that the
 * cluster's controller holds. A record takes three shapes: the controller's answer, the served
 * Template and the database row, and the converters here carry it between them. Creation passes
 * all its checks, asks the controller and only then inserts the row; deletion asks the controller
 * first and drops the row last. Later status changes reach the rows through SyncTemplates, so the
 * wait simply reads its row again. Creation and that pull take the same mutex per cluster, so that
 * one backup does not get two rows.
 */
#include "models/backups/backups.hpp"

#include <charconv>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/root.hpp"
#include "peer/controller_call.hpp"
#include "db/instances/instance.hpp"
#include "db/backups/move_status.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "db/backups/scheduled_snapshot.hpp"
#include "models/instance_ops/instance_checks.hpp"
#include "app/mode.hpp"
#include "models/accounts/permissions.hpp"
#include "errors/errors.hpp"

namespace models {

namespace {
constexpr const char* kTitle = "Failed to Create Instance Backup";
constexpr const char* kNoAccess = "You are not allowed to access the Resource Group and its resources.";

}  // namespace

// The whole text must be one decimal number that fits int64_t: "2048" gives 2048, while "", "20
// GB", "+5" and an overflowing number all give 0. A result of 0 can therefore also mean an
// unreadable size.
int64_t FilesizeNumber(std::string_view text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return 0;
  return v;
}

// A backup counts as ongoing when its status parses to Other, which is distinct from the Enabled
// and Error that the deletion and the wait look for.
bool TemplateOngoing(std::string_view s) { return db::ParseBackupRemoteStatus(s) == db::BackupRemoteStatus::Other; }

namespace {

// The fields of the same name and type in the row, the served record and the creation answer.
template <class From, class To>
void CopySharedFields(const From& f, To& t) {
  // A field listed here must exist in all three shapes. IDs are left to the converters because
  // their meaning differs between the controller and the local database, and Filesize because it
  // is a number in Template but text in the row.
  t.UUID = f.UUID;
  t.InstanceUUID = f.InstanceUUID;
  t.InstanceLabel = f.InstanceLabel;
  t.Filename = f.Filename;
  t.Name = f.Name;
  t.DiskFormat = f.DiskFormat;
  t.OsDistro = f.OsDistro;
  t.OSVersion = f.OSVersion;
  t.RemoteStatus = f.RemoteStatus;
  t.VMType = f.VMType;
  t.Architecture = f.Architecture;
  t.HasCloudInit = f.HasCloudInit;
  t.Hash = f.Hash;
  t.MinDisk = f.MinDisk;
  t.MinRam = f.MinRam;
  t.ReasonForFailure = f.ReasonForFailure;
  t.CompletionTimeSecs = f.CompletionTimeSecs;
  t.JobUUID = f.JobUUID;
  t.Date = f.Date;
}

}  // namespace

// Clients get the local row's ID, not the QuenlorID that the controller uses for the same backup.
Template serializeTemplate(const db::Template& r) {
  Template t;
  CopySharedFields(r, t);
  t.ID = r.ID;
  t.ResourceGroupID = r.ResourceGroupID;
  t.InstanceID = r.InstanceID;
  t.Filesize = FilesizeNumber(r.Filesize);
  t.ClusterType = r.ClusterType;
  t.RequestID = r.RequestID;
  t.ClusterID = r.ClusterID;
  return t;
}

std::vector<Template> serializeTemplates(const std::vector<db::Template>& rows) {
  std::vector<Template> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(serializeTemplate(r));
  return out;
}

// Here t.ID is the controller's number, so it goes to QuenlorID, and r.ID stays as it was; that
// lets the pull fill an existing row and update it. The resource group, instance and request IDs
// are not touched either, so the caller must set them. ClusterID is overwritten, so a caller with
// a better value has to assign it afterwards.
void prepareTemplateForDB(const Template& t, db::Template& r) {
  CopySharedFields(t, r);
  r.QuenlorID = t.ID;
  r.ClusterID = t.ClusterID;
  r.Filesize = std::to_string(t.Filesize);
}

// ClusterID is left at its default, as the caller knows the cluster. A size that does not parse
// becomes 0 here and is then stored in the row as the text "0".
Template templateFromQuenlor(const QuenlorTemplate& q) {
  Template t;
  CopySharedFields(q, t);
  t.ID = q.ID;
  t.ResourceGroupID = q.ResourceGroupID;
  t.InstanceID = q.InstanceID;
  t.Filesize = FilesizeNumber(q.Filesize);
  t.ClusterType = q.ClusterType;
  t.RequestID = q.RequestID;
  return t;
}

// ---- creation ----

base::Result<db::Template> CreateInstanceBackup(instanceCtrl& ic, uint32_t instanceID, const std::string& jobUUID,
                                                std::optional<uint32_t> rgID, std::string_view role) {
  // Nothing is sent to the controller until all the checks below have passed, and the row is
  // inserted only after its answer has been decoded. A refused request thus leaves alerts at most,
  // never a row.
  app::Context& ctx = ic.Ctx();
  db::Handle& h = ctx.DB();
  // The alert takes the message of a JSON error, or else the error's plain text. Cluster and
  // object 0 are used where no VM can be named.
  auto alert = [&](const base::Error& e, uint32_t clusterID, uint32_t objectID, const char* title = kTitle) {
    const auto* j = errors::AsJson(e);
    CreateInstanceAlarmEntry(h, j ? j->Message : e.Text(), "Failure", title, clusterID, objectID);
  };

  if (app::IsMaintenanceMode()) {
    auto e = errors::Refuse(503, 10104101, "JORV in maintenance mode.");
    ctx.Log().Error(e);
    alert(e, 0, 0, "Failed to start Create Instance Backup");
    return {{}, e};
  }
  app::LockedMode locked;

  // A role that may not use the group named in the path learns nothing about the VMs in it.
  if (rgID && !HasPermissionAtRG(std::string(role), *rgID)) {
    auto e = errors::Refuse(403, 10109135, kNoAccess);
    ctx.Log().Error(e);
    auto [inst, ierr] = db::GetInstanceByID(h, instanceID);
    // The caller gets the same 403 in either case; the alert is written only when the VM really
    // belongs to the group named in the path.
    if (!ierr && inst.ResourceGroupID == *rgID) alert(e, inst.ClusterID, inst.ID);
    return {{}, e};
  }

  auto [s, cerr] = CheckInstance(ctx, instanceID, rgID, role,
                                 {10109207, 10109208, 10109134, 10109135, 10109136, 10109137});
  if (cerr) {
    const auto* j = errors::AsJson(cerr);
    // For this code the alert names no VM. For the others the VM is read again to find its
    // cluster, with 0 for both IDs if that read fails.
    if (j && j->ErrorCode == 10109207) {
      alert(cerr, 0, 0);
    } else {
      auto [inst, ierr] = db::GetInstanceByID(h, instanceID);
      alert(cerr, ierr ? 0 : inst.ClusterID, ierr ? 0 : inst.ID);
    }
    return {{}, cerr};
  }
  const db::Instance& inst = s.inst;
  // From here on the VM is known, so a refusal made through this helper also leaves an alert on
  // it.
  auto fail = [&](const base::Error& e) -> base::Result<db::Template> {
    alert(e, inst.ClusterID, inst.ID);
    return {{}, e};
  };

  // A provider ID that is unset and one that is 0 both mean that the cluster has no backup
  // storage.
  if (!s.cluster.GeneralStorageProviderID || *s.cluster.GeneralStorageProviderID == 0) {
    ctx.Log().Error("Backup operation not enabled as cluster has no general storage provider set up.");
    return fail(errors::Refuse(422, 10109133, "Operation not supported as cluster has no general storage provider set up."));
  }

  // From the ongoing checks to the insert, one creation per cluster at a time: otherwise two
  // requests would both see no ongoing backup and both start one.
  std::lock_guard<std::mutex> creating(peer::BackupCreationMutex(s.cluster.ID));

  auto [ongoing, oerr] = db::GetOngoingTemplatesByRGAndInsID(h, s.rg.ID, inst.ID);
  // A failed read is logged and does not stop the creation; only a list that was read and holds a
  // row refuses it.
  if (oerr && db::ReadFailed(oerr)) ctx.Log().Error(oerr);
  if (!oerr && !ongoing.empty()) {
    ctx.Log().Error("There is already an ongoing Backup for this VM");
    return fail(errors::Refuse(409, 10109138, "Cannot start instance backup as another backup is ongoing for this instance."));
  }

  auto [moves, merr] = db::GetMoveStatusesForInstance(h, inst.ID);
  if (!merr) {
    for (const auto& m : moves) {
      // Only an ongoing move away from the cluster of the VM's resource group blocks the backup.
      // With the group on cluster 3, a move from 3 to 5 refuses it, while one from 5 to 3 does
      // not.
      if (!m.Ongoing || m.SrcClusterID != s.rg.ClusterID) continue;
      ctx.Log().Warn("Another move ongoing for instance ID ", inst.ID, " from cluster ", m.SrcClusterID,
                     " to cluster ", m.DestClusterID);
      return fail(errors::Refuse(409, 10109139, "Cannot start instance backup as a move operation is ongoing for this VM."));
    }
  }

  const db::InstanceState vmState = db::ParseInstanceState(inst.State);
  if (vmState != db::InstanceState::Active && vmState != db::InstanceState::Shutoff) {
    ctx.Log().Info("Instance state : ", inst.State);
    ctx.Log().Warn("The template creation for instance  ", inst.ID, " can not be continued. ");
    return fail(
        errors::Refuse(422, 10109194, "Cannot create template while Instance is in any other state than ACTIVE or SHUTOFF."));
  }

  templateCtrl tc(ctx);
  uint32_t count = tc.getOngoingBackupsForCluster(s.cluster.ID);
  ctx.Log().Info("Ongoing backups on this cluster: ", count);
  // The count does not include the backup about to start, hence >=: with a limit of 2, one ongoing
  // backup lets this one through and two refuse it.
  if (static_cast<int64_t>(count) >= ctx.Conf().MaxParallelBackupsPerCluster) {
    return fail(errors::Refuse(409, 10109140,
                       "Cannot start instance backup as the limit for simultaneous backups per cluster has been "
                       "reached."));
  }

  auto [res, serr] = peer::SendToController(ctx, s.cluster,
                                      {.method = "POST",
                                       .path = InstancePath(inst, "/template"),
                                       .body = nlohmann::ordered_json{{"job_UUID", jobUUID}}.dump(),
                                       .failureLog = "Failed to backup instance on cluster using port:",
                                       .undecodable = "Failed to create instance backup from cluster."});
  if (serr) {
    switch (peer::FailureOf(serr)) {
      case peer::CallFailure::kNoAnswer:
        return fail(errors::Refuse(500, 10109142, "Cannot connect to Cluster."));
      // This case writes its own alert with a fixed text, while the caller receives the
      // controller's message. Taking the offset off restores the controller's own error code; the
      // status becomes 500. The dereference relies on a refusal carrying the JSON form of the
      // error.
      case peer::CallFailure::kRefused: {
        // The controller's own code, message and field errors, as they came.
        errors::ErrorJson own = *errors::AsJson(serr);
        own.ErrorCode -= peer::kQuenlorErrorCodeOffset;
        alert(base::Error("Failed to create instance backup from cluster."), inst.ClusterID, inst.ID);
        return {{}, base::Error(std::move(own)).WithStatus(500)};
      }
      default:
        return fail(serr.WithStatus(500));
    }
  }
  ctx.Log().Info(res.Body);
  auto [q, derr] = peer::DecodeAnswer<QuenlorTemplate>(res);
  if (derr) {
    ctx.Log().Error(derr);
    return {{}, errors::NewError(10109322, derr.Text()).WithStatus(500)};
  }

  db::Template row;
  // This call has to come before the assignments below, because it overwrites ClusterID,
  // RemoteStatus and JobUUID. The group, cluster and instance are then taken from the local VM,
  // since the answer carries the controller's own numbering.
  prepareTemplateForDB(templateFromQuenlor(q), row);
  row.ResourceGroupID = inst.ResourceGroupID;
  row.ClusterID = inst.ClusterID;
  // With an empty stored status, the first pull that reports a status such as "1/5 Creating
  // Snapshot" sees a change and raises the alert for it.
  row.RemoteStatus.clear();
  row.InstanceID = inst.ID;
  row.RequestID = ctx.GetRequestID();
  // The cleanup of scheduled backups finds a job's rows by this UUID when it enforces the job's
  // limit.
  row.JobUUID = jobUUID;
  if (auto ierr = row.Create(h)) {
    // The controller is making the backup; the next pull brings its row. The caller must not
    // take this for a backup it can follow (a move would wait on row 0).
    ctx.Log().Error(ierr);
    return fail(ierr.WithStatus(500));
  }
  return {std::move(row), {}};
}

// ---- the backup controller ----

uint32_t templateCtrl::getOngoingBackupsForCluster(uint32_t clusterID) {
  // A row is placed by the cluster of its resource group, not by its own ClusterID. Each group is
  // looked up once: rows in groups 7, 7 and 9, with only 7 on the cluster, give 2 after two
  // lookups. A group that cannot be read counts as being elsewhere, and a failed list gives 0.
  auto [rows, err] = db::GetTemplatesByOngoing(ctx_.DB());
  if (err) return 0;
  std::map<uint32_t, bool> onCluster;
  uint32_t n = 0;
  for (const auto& r : rows) {
    auto it = onCluster.find(r.ResourceGroupID);
    if (it == onCluster.end()) {
      auto [rg, rerr] = db::GetResourceGroup(ctx_.DB(), r.ResourceGroupID);
      it = onCluster.emplace(r.ResourceGroupID, !rerr && rg.ClusterID == clusterID).first;
    }
    if (it->second) ++n;
  }
  return n;
}

base::Result<std::vector<Template>> templateCtrl::GetTemplatesFromResourceGroup(uint32_t rgID,
                                                                                std::string_view role) {
  // Access first: a role that may not use a group cannot tell whether it exists.
  if (!HasPermissionAtRG(std::string(role), rgID)) {
    ctx_.Log().Error("User with Role:", role, "does not have access on the RG");
    return {{}, errors::Refuse(403, 10100002, kNoAccess)};
  }
  if (!ResourceGroupExists(rgID)) return {{}, errors::Refuse(404, 10110102, "Resource Group not found.")};
  auto [rows, err] = db::GetTemplatesFromResourceGroup(ctx_.DB(), rgID);
  // An error is not passed to the caller: a read failure is logged, and the rows at hand are
  // served.
  if (err && db::ReadFailed(err)) ctx_.Log().Error(err);
  return {serializeTemplates(rows), {}};
}

base::Result<Template> templateCtrl::GetTemplateFromResourceGroup(uint32_t rgID, uint32_t id, std::string_view role) {
  if (!HasPermissionAtRG(std::string(role), rgID)) {
    ctx_.Log().Error("User with Role:", role, "does not have access on the RG");
    return {{}, errors::Refuse(403, 10100002, kNoAccess)};
  }
  if (!ResourceGroupExists(rgID)) return {{}, errors::Refuse(404, 10110105, "Resource Group not found.")};
  auto [row, err] = db::GetTemplateFromResourceGroup(ctx_.DB(), rgID, id);
  // Any error becomes a 404, but only a real read failure is logged.
  if (err) {
    if (db::ReadFailed(err)) ctx_.Log().Error(err);
    return {{}, errors::Refuse(404, 10110106, "Backup not found.")};
  }
  return {serializeTemplate(row), {}};
}

namespace {

// The jobs map belongs to the caller and is shared by all rows of one listing, so backups of the
// same job cost a single query.
InstanceTemplate serializeInstanceTemplate(db::Handle& h, const db::Template& r,
                                           std::map<std::string, std::optional<db::ScheduledSnapshot>>& jobs) {
  InstanceTemplate t;
  t.ID = r.ID;
  t.ResourceGroupID = r.ResourceGroupID;
  if (!r.JobUUID.empty()) {
    auto it = jobs.find(r.JobUUID);
    if (it == jobs.end()) {
      auto [sn, err] = db::GetScheduledSnapshotByUUID(h, r.JobUUID);
      // A job that was not found is remembered as nullopt, so it is not queried again for the next
      // row. Its backups keep the default job fields, even though their rows hold a job UUID.
      it = jobs.emplace(r.JobUUID, err ? std::nullopt : std::optional(sn)).first;
    }
    if (it->second) {
      t.JobID = it->second->ID;
      t.JobUUID = it->second->UUID;
      t.JobStatus = it->second->Status;
    }
  }
  t.InstanceID = r.InstanceID;
  t.Filename = r.Filename;
  t.Filesize = FilesizeNumber(r.Filesize);
  t.DiskFormat = r.DiskFormat;
  t.VMType = r.VMType;
  t.Architecture = r.Architecture;
  t.HasCloudInit = r.HasCloudInit;
  t.RemoteStatus = r.RemoteStatus;
  t.Hash = r.Hash;
  t.MinDisk = r.MinDisk;
  t.MinRam = r.MinRam;
  t.ReasonForFailure = r.ReasonForFailure;
  t.CompletionTimeSecs = r.CompletionTimeSecs;
  t.RequestID = r.RequestID;
  t.Date = r.Date;
  return t;
}

}  // namespace

base::Result<std::vector<InstanceTemplates>> templateCtrl::GetInstanceTemplates(const std::string& vmUUID,
                                                                                std::string_view role) {
  // Backups are gathered by resource group and instance ID together, in the order in which each
  // pair first appears. Rows keyed (4, 11), (4, 11) and (6, 20) give two entries, with two backups
  // and one.
  db::Handle& h = ctx_.DB();
  auto [rows, err] = db::GetTemplatesContainingInstanceUUID(h, vmUUID);
  if (err && db::ReadFailed(err)) {
    ctx_.Log().Error(err);
    return {{}, err.WithStatus(500)};
  }
  std::vector<InstanceTemplates> out;
  // Holds positions in out rather than pointers, because push_back may move the elements.
  std::map<std::pair<uint32_t, uint32_t>, size_t> groups;
  std::map<uint32_t, bool> allowed;
  std::map<std::string, std::optional<db::ScheduledSnapshot>> jobs;
  for (const auto& r : rows) {
    auto a = allowed.find(r.ResourceGroupID);
    if (a == allowed.end()) {
      a = allowed.emplace(r.ResourceGroupID, HasPermissionAtRG(std::string(role), r.ResourceGroupID)).first;
    }
    // Rows of groups the role may not use are skipped silently. If that leaves none, the answer is
    // an empty list and not a refusal.
    if (!a->second) continue;
    auto key = std::make_pair(r.ResourceGroupID, r.InstanceID);
    auto g = groups.find(key);
    if (g == groups.end()) {
      // The name and the system details of an entry come from the first row of its pair; later
      // rows only add their backup.
      InstanceTemplates it;
      it.ID = r.InstanceID;
      it.UUID = r.InstanceUUID;
      it.Name = r.InstanceLabel;
      it.OsDistro = r.OsDistro;
      it.OSVersion = r.OSVersion;
      out.push_back(std::move(it));
      g = groups.emplace(key, out.size() - 1).first;
    }
    out[g->second].Templates.push_back(serializeInstanceTemplate(h, r, jobs));
  }
  return {std::move(out), {}};
}

// Only the success of the call matters to the deletion, so the answer's body is ignored.
base::Error templateCtrl::deleteTemplateFromQuenlor(const db::Cluster& cluster, const std::string& uuid) {
  std::string lead = "Failed to delete the template UUID " + uuid + " from the cluster at port: ";
  auto [res, err] = peer::SendToController(ctx_, cluster,
                                     {.method = "DELETE",
                                      .path = "api/storage_provider/templates/" + peer::PathSegment(uuid),
                                      .failureLog = lead,
                                      .undecodable = "Failed to delete backup from the Quenlor API.",
                                      .plainRefusals = true});
  return err;
}

base::Result<base::Empty> templateCtrl::DeleteTemplate(uint32_t rgID, uint32_t id, std::string_view role) {
  // The controller's copy goes first and the row last. If the controller fails, the row remains
  // and the deletion can be tried again. If only the row's deletion fails, a later pull can remove
  // the row, as the backup is no longer in the controller's list.
  db::Handle& h = ctx_.DB();
  if (!HasPermissionAtRG(std::string(role), rgID)) {
    ctx_.Log().Error("User with Role:", role, "does not have access on the RG");
    return {{}, errors::Refuse(403, 10100002, kNoAccess)};
  }
  auto [row, err] = db::GetTemplateFromResourceGroup(h, rgID, id);
  if (err) {
    ctx_.Log().Error("Could not find local template with ID ", id, ". Err: ", err.Text());
    return {{}, errors::Refuse(404, 10110110, "Backup not found.")};
  }
  // The cluster need not be enabled for a backup on it to be deleted. It is the one stored in the
  // row, which the pull keeps at the cluster that made the backup when that cluster shares the
  // storage provider.
  auto [cluster, cerr] = peer::LoadCluster(ctx_, row.ClusterID,
                                     {.notFoundCode = 10110113, .requireEnabled = false});
  if (cerr) return {{}, cerr};
  const db::BackupRemoteStatus remote = db::ParseBackupRemoteStatus(row.RemoteStatus);
  // Only a backup that has finished, well or badly, may be deleted; any other status gives 409.
  if (remote != db::BackupRemoteStatus::Enabled && remote != db::BackupRemoteStatus::Error) {
    ctx_.Log().Error("Failed to delete template. Template remote status: ", row.RemoteStatus);
    return {{}, errors::Refuse(409, 10110111, "Backup creation still in progress, please try again later.")};
  }
  row.RequestID = ctx_.GetRequestID();
  // A failure to store the request ID is logged and does not hold up the deletion.
  if (auto uerr = row.Update(h)) ctx_.Log().Error(uerr);
  if (auto derr = deleteTemplateFromQuenlor(cluster, row.UUID)) {
    ctx_.Log().Error(derr);
    return {{}, base::Error(derr.Text()).WithStatus(500)};
  }
  if (auto derr = row.Delete(h)) {
    ctx_.Log().Error(derr);
    return {{}, derr.WithStatus(500)};
  }
  return {{}, {}};
}

// Polls the local row and changes nothing itself, so it ends well only if something else, such as
// the pull, updates the status meanwhile.
base::Result<WaitedTemplate> templateCtrl::WaitForTemplateToBecomeEnabled(uint32_t id) {
  const std::string sid = std::to_string(id);
  auto failed = [&](base::Error e, uint32_t secs) {
    base::Result<WaitedTemplate> r;
    // The seconds are filled in on failure too, so the caller can tell how long the wait lasted.
    r.value.seconds = secs;
    r.err = std::move(e);
    return r;
  };
  auto [row, err] = db::GetTemplateWithID(ctx_.DB(), id);
  if (err) {
    ctx_.Log().Error("Failed to get template with ID ", sid, ", err: ", err.Text());
    return failed(err, 0);
  }
  // A negative interval is treated as 0.
  const int64_t interval = std::max<int64_t>(ctx_.Conf().TemplateStatusUpdateIntervalSeconds, 0);
  uint32_t waited = 0;
  for (;;) {
    // Tested before the time-out, so a backup found enabled at the last poll still succeeds. With
    // an interval of 10 and a time-out of 30, the row is read at 0, 10, 20 and 30 seconds, and
    // only the last of these can time out.
    if (db::ParseBackupRemoteStatus(row.RemoteStatus) == db::BackupRemoteStatus::Enabled) {
      ctx_.Log().Info("Template ID ", sid, " became enabled after ", waited, " seconds.");
      return {{std::move(row), waited}, {}};
    }
    // The value of waited adds up the intervals and is not measured by a clock. It can overshoot
    // the limit: an interval of 20 with a time-out of 30 gives up at 40.
    if (static_cast<int64_t>(waited) >= ctx_.Conf().CreateBackupTimeout) {
      std::string text = "Template ID " + sid + " did not become enabled after " + std::to_string(waited) + " seconds.";
      ctx_.Log().Error(text);
      return failed(base::Error(text), waited);
    }
    ctx_.Log().Info("Template ID ", sid, " in state ", row.RemoteStatus, " after ", waited, " seconds.");
    app::RootClock().Pause(std::chrono::seconds(interval));
    // An interval of 0 still counts one second, so the time-out ends the wait.
    waited += static_cast<uint32_t>(std::max<int64_t>(interval, 1));
    auto [again, aerr] = db::GetTemplateWithID(ctx_.DB(), id);
    if (aerr) {
      ctx_.Log().Error("Failed to get template with ID ", sid, ", err: ", aerr.Text());
      return failed(aerr, waited);
    }
    row = std::move(again);
    // An Error status ends the wait at this poll instead of letting it run to the time-out.
    if (db::ParseBackupRemoteStatus(row.RemoteStatus) == db::BackupRemoteStatus::Error) {
      std::string text = "Template ID " + sid + " went to error state after " + std::to_string(waited) + " seconds.";
      ctx_.Log().Error(text);
      return failed(base::Error(text), waited);
    }
  }
}

}  // namespace models
