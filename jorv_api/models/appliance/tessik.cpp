/*
 * Mirrors the update messages of each cluster's controller into the database and relays reading,
 * downloading and installing to it. A refresh compares the controller's list with the stored rows,
 * then inserts, updates or deletes. An install that reboots runs in stages on the job pool: stop
 * the VMs, ask the controller, wait for the new version and for the cluster to be enabled, start
 * the VMs again. A per-cluster mutex orders the row writes of refreshes and requests, and a set of
 * busy cluster IDs admits one install per cluster at a time.
 */
#include "models/appliance/tessik.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "app/jobs.hpp"
#include "app/root.hpp"
#include "db/instances/instance.hpp"
#include "models/instances/instances.hpp"
#include "peer/cluster_locks.hpp"
#include "peer/controller_call.hpp"
#include "version/version.hpp"

namespace models {

namespace {

constexpr std::string_view kEnabled = "enabled";

// The clusters with an install under way, from its checks to the end of its wait.
std::mutex& busyMu() {
  // Allocated once and never destroyed, so a background job still running while the process exits
  // does not lock a dead mutex.
  static auto* mu = new std::mutex();
  return *mu;
}
// To be touched only with busyMu held. It lives on the heap for the same reason as the mutex.
std::set<uint32_t>& busy() {
  static auto* s = new std::set<uint32_t>();
  return *s;
}
// Looks up and adds in one step under the lock: insert reports false when the ID was already
// there, so of two callers exactly one wins.
bool claim(uint32_t clusterID) {
  std::lock_guard<std::mutex> g(busyMu());
  return busy().insert(clusterID).second;
}
void release(uint32_t clusterID) {
  std::lock_guard<std::mutex> g(busyMu());
  busy().erase(clusterID);
}
// Frees the cluster on leaving the scope, whichever return is taken. Setting owned to false passes
// that duty to someone else. It must not be copied, since each copy would release the ID.
struct Claimed {
  uint32_t id;
  bool owned = true;
  ~Claimed() {
    if (owned) release(id);
  }
};

// Copies everything from the controller's message except the upgrade status, which each caller
// sets by its own rule. Target is the cluster's name, not a value of the message.
void fillRow(db::TessikMessage& row, uint32_t clusterID, const std::string& clusterName, const QuenlorTessikMessage& m) {
  row.ClusterID = clusterID;
  row.QuenlorID = m.ID;
  row.Date = m.Date;
  row.Description = m.Description;
  row.CurrentVersion = m.CurrentVersion;
  row.NextVersion = m.NextVersion;
  row.Platform = m.Platform;
  row.ReadStatus = m.ReadStatus;
  row.Severity = m.Severity;
  row.Target = clusterName;
  row.PlinthId = m.PlinthId;
  row.ErrorMessage = m.ErrorMessage;
  row.UpdateReboot = m.Plinth.UpdateReboot;
}

// The stop token of the job that runs an upgrade's background steps: at exit the wait ends
// (the VMs keep their marks) instead of holding the process for its remaining rounds.
thread_local std::stop_token jobStop;

// Runs `work` on the job pool with a context of its own, its stop token in `jobStop`.
template <class F>
bool startJob(const app::Context& ctx, F work) {
  return app::StartJob(ctx, [work](app::Context& job, std::stop_token stop) mutable {
    // The token is kept per thread, so waitClusterUpdate can read it without a parameter. It is
    // reset after the work, so that a later job on the same thread does not see an old one.
    jobStop = stop;
    work(job);
    jobStop = {};
  });
}

// The error of a failed controller call of the message routes: no answer, an error answer that
// is no error body, or the controller's refusal (422, its code raised, no field errors).
base::Error callError(const base::Error& err, int64_t connectCode, int64_t undecodableCode,
                       std::string undecodable) {
  switch (peer::FailureOf(err)) {
    case peer::CallFailure::kNoAnswer:
      return errors::NewError(connectCode, "Cannot connect to Cluster.").WithStatus(500);
    case peer::CallFailure::kUndecodable:
      return errors::NewError(undecodableCode, std::move(undecodable)).WithStatus(500);
    default:
      // The controller's own refusal goes through unchanged, with the status and code it already
      // carries.
      return err;
  }
}

// The message of a 2xx answer to a single-message call; an answer that is no message is an
// error (it would blank the stored statuses).
base::Result<TessikMessage> answeredMessage(app::Context& ctx, const peer::Response& res, int64_t code,
                                            const std::string& text) {
  std::string why;
  TessikMessage m;
  if (!json::Decode(res.Body, m, &why)) {
    ctx.Log().Error("Undecodable message from the controller: ", why);
    return {{}, errors::NewError(code, text).WithStatus(500)};
  }
  return {m, {}};
}

}  // namespace

// While the VMs are being stopped the controller still reports the message as waiting, and a
// refresh would wipe the local status. With kShuttingDownVMs stored, "Pending" from the controller
// leaves it in place; a status other than "Downloaded" or "Pending" replaces it.
bool KeepUpgradeStatus(std::string_view stored, std::string_view controller) {
  return (controller == "Downloaded" || controller == "Pending") &&
         (stored == kShuttingDownVMs || stored == kErrorShuttingDownVMs);
}

// Matches these spellings exactly; everything else, such as an empty text, "yes" or "tRUE", counts
// as false.
bool ParseForce(std::string_view t) {
  return t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True";
}

// Keeps one message per cluster, the one with the highest next version. Cluster 1 to 1.2, cluster
// 2 to 2.0 and cluster 1 to 1.3 give cluster 1 to 1.3, then cluster 2 to 2.0. On equal versions
// the first one stays.
std::vector<db::TessikMessage> ChooseInstalls(const std::vector<db::TessikMessage>& msgs) {
  std::vector<db::TessikMessage> chosen;
  std::map<uint32_t, size_t> byCluster;
  for (const auto& m : msgs) {
    auto it = byCluster.find(m.ClusterID);
    if (it == byCluster.end()) {
      // The size before the push is the index the new element will have.
      byCluster[m.ClusterID] = chosen.size();
      chosen.push_back(m);
    } else if (version::Compare(m.NextVersion, chosen[it->second].NextVersion) > 0) {
      // Replaced in place, so the cluster keeps its position in the result and the stored index
      // stays valid.
      chosen[it->second] = m;
    }
  }
  return chosen;
}

// True from the claim in InstallTessikMessage until the request or its background job lets go, the
// wait for the new version included.
bool UpgradeInProgress(uint32_t clusterID) {
  std::lock_guard<std::mutex> g(busyMu());
  return busy().count(clusterID) != 0;
}

// ---- controller reads ----

base::Result<TessikVersion> tessikCtrl::getTessikVersionFromQuenlor(const db::Cluster& cluster) {
  auto [res, err] = peer::SendToController(ctx_, cluster,
                                     {.path = "api/tessik/installed_version",
                                      .failureLog = "Failed to retrieve tessik version on cluster using port:",
                                      .undecodable = "Failed to retrieve the tessik version from API",
                                      .plainRefusals = true});
  if (err) return {{}, err};
  std::string why;
  TessikVersion v;
  // Reported as an error because the refresh would otherwise write an empty version into the
  // cluster's row.
  if (!json::Decode(res.Body, v, &why)) {
    ctx_.Log().Error("Failed to read the tessik version of the cluster using port:", cluster.Port, ": ", why);
    return {{}, base::Error("Failed to retrieve the tessik version from API")};
  }
  return {v, {}};
}

base::Result<std::vector<QuenlorTessikMessage>> tessikCtrl::getTessikMessagesFromQuenlor(const db::Cluster& cluster) {
  auto [res, err] = peer::SendToController(ctx_, cluster,
                                     {.path = "api/tessik/messages",
                                      .failureLog = "Failed to retrieve tessik messages on cluster using port:",
                                      .undecodable = "Failed to retrieve the tessik data from API",
                                      .plainRefusals = true});
  if (err) return {{}, err};
  std::vector<QuenlorTessikMessage> list;
  std::string why;
  // An unreadable list must not pass for an empty one: the refresh deletes the stored messages
  // that the list lacks.
  if (!peer::DecodeList(res.Body, list, &why)) {
    ctx_.Log().Error("Failed to read the tessik messages of the cluster using port:", cluster.Port, ": ", why);
    return {{}, base::Error("Failed to retrieve the tessik data from API")};
  }
  ctx_.Log().Info("tessik messages : ", res.Body);
  return {std::move(list), {}};
}

base::Result<db::TessikMessage> tessikCtrl::addTessikMessagesFromQuenlorOnDB(uint32_t clusterID,
                                                                             const std::string& clusterName,
                                                                             const QuenlorTessikMessage& msg) {
  db::TessikMessage row;
  fillRow(row, clusterID, clusterName, msg);
  // A new row has no local status to protect, so the controller's is taken as it is.
  row.UpgradeStatus = msg.UpgradeStatus;
  if (auto err = row.Create(ctx_.DB())) return {{}, err};
  return {row, {}};
}

// ---- the refresh ----

void tessikCtrl::UpdateTessikMessagesForCluster(const db::Cluster& given) {
  auto& log = ctx_.Log();
  auto& h = ctx_.DB();
  // Taken before the update mutex further down. Code that needs both must keep this order, or two
  // threads could each wait for the other.
  peer::ClusterLock clusterLock(given.ID);
  // Read again under the lock, because the status and version in the caller's copy may be out of
  // date.
  auto [cluster, cerr] = db::GetCluster(h, given.ID);
  if (cerr) {
    // A row that cannot be read now says nothing of the messages: they stay.
    log.Error(cerr);
    return;
  }
  if (cluster.Status != kEnabled) {
    log.Error("Cluster is not enabled");
    // The messages of a cluster that is not enabled are dropped, local IDs included; they are
    // created anew by a refresh after it is enabled.
    if (auto derr = db::DeleteTessikMessagesByCluster(h, given.ID)) log.Error(derr);
    return;
  }
  // The install, download and read-status calls hold the same mutex, so a refresh cannot write a
  // row between their controller call and their save.
  std::lock_guard<std::mutex> upgradeLock(peer::updateTessikMx(cluster.ID));
  // A controller that does not answer, or answers what is no version or list, changes nothing:
  // the local IDs and the statuses set around a shut-off survive a silent cycle.
  auto [ver, verr] = getTessikVersionFromQuenlor(cluster);
  if (verr) {
    log.Error(verr);
    return;
  }
  if (ver.Version != cluster.Version) {
    cluster.Version = ver.Version;
    // Names the one column to write, so the rest of the cluster's row is not written back from
    // this copy.
    if (auto uerr = db::updateFields(h, cluster, "cluster", {"Version"})) log.Error(uerr);
  }
  auto [list, lerr] = getTessikMessagesFromQuenlor(cluster);
  if (lerr) {
    log.Error(lerr);
    return;
  }
  // Taken before the inserts, so the deletion at the end looks only at rows that existed before
  // this refresh. Finding none is no failure and leaves the list empty.
  auto [stored, serr] = db::GetTessikMessagesByClusterID(h, cluster.ID);
  if (serr && db::ReadFailed(serr)) {
    log.Error(serr);
    return;
  }
  std::set<uint32_t> listed;
  for (const auto& m : list) {
    // Noted before the row is read, so a message whose row cannot be read now still counts as
    // listed and is not deleted below.
    listed.insert(m.ID);
    auto [row, ferr] = db::GetTessikMsgByClusterAndQuenlorID(h, cluster.ID, m.ID);
    if (ferr && db::ReadFailed(ferr)) {
      log.Error(ferr);
      continue;
    }
    // What remains after the check above is the answer that there is no such row.
    if (ferr) {
      log.Info("tessik message  :", json::Dump(m), " does not exist on DB. Create it");
      auto [made, aerr] = addTessikMessagesFromQuenlorOnDB(cluster.ID, cluster.Name, m);
      if (aerr) {
        log.Error(aerr);
        log.Error("Failed to update tessik message on DB");
      }
      continue;
    }
    log.Info("tessik message with ID :", m.ID, " exists already on DB. Update it");
    const std::string keptStatus = row.UpgradeStatus;
    fillRow(row, cluster.ID, cluster.Name, m);
    row.UpgradeStatus = KeepUpgradeStatus(keptStatus, m.UpgradeStatus) ? keptStatus : m.UpgradeStatus;
    auto [saved, uerr] = row.Update(h);
    if (uerr) {
      log.Error(uerr);
      log.Error("Failed to update tessik messages on DB");
      // Ends the refresh here, so the deletions below do not run; a failed insert, in contrast,
      // only skips its own message.
      return;
    }
  }
  for (auto& row : stored) {
    // Compared by the controller's ID; the row's local ID means nothing to the controller.
    if (listed.count(row.QuenlorID)) continue;
    log.Info("Tessik messages with ID:", row.ID, " does not exists on  cluster with id ", cluster.ID,
             " and will be deleted");
    (void)row.Delete(h);
  }
}

void UpdateTessikMessagesForCluster(app::Context& ctx, const db::Cluster& cluster) {
  NewTessikCtrl(ctx).UpdateTessikMessagesForCluster(cluster);
}

// ---- serving ----

TessikMessage tessikCtrl::serializeTessikMsg(const db::TessikMessage& r) {
  // The values go by position and must follow the field order of TessikMessage. The last one is a
  // default that is settled below.
  TessikMessage m{r.ID,         r.ClusterID,     r.Severity,      r.Target,       r.QuenlorID,    r.Date,
                  r.Description, r.CurrentVersion, r.NextVersion, r.Platform,     r.ReadStatus,   r.UpgradeStatus,
                  r.PlinthId,   r.ErrorMessage,  r.UpdateReboot,  false};
  if (r.UpdateReboot) {
    // Asked only for messages that reboot, which saves the others a query. If the instances cannot
    // be read, the answer is false.
    auto [running, err] = db::GetInstancesByClusterAndState(ctx_.DB(), r.ClusterID, db::InstanceState::Active);
    m.CanShutDownVMs = !err && !running.empty();
  }
  return m;
}

std::vector<TessikMessage> tessikCtrl::serializeTessikMsgs(const std::vector<db::TessikMessage>& rows) {
  std::vector<TessikMessage> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(serializeTessikMsg(r));
  return out;
}

base::Result<std::vector<TessikMessage>> tessikCtrl::GetAllClusterMessages(uint32_t clusterID) {
  auto [rows, err] = db::GetTessikMessagesByClusterID(ctx_.DB(), clusterID);
  // A cluster without messages is served as an empty list; only a failed read becomes an error.
  if (err && db::ReadFailed(err)) return {{}, err.WithStatus(500)};
  return {serializeTessikMsgs(rows), {}};
}

base::Result<std::vector<TessikMessage>> tessikCtrl::GetMessages(const std::string& readStatus) {
  auto [rows, err] = db::GetAllMessages(ctx_.DB(), readStatus);
  if (db::ReadFailed(err)) return {{}, err.WithStatus(500)};
  return {serializeTessikMsgs(rows), {}};
}

// ---- one message at its cluster ----

base::Result<std::pair<db::TessikMessage, db::Cluster>> tessikCtrl::messageAndCluster(uint32_t id,
                                                                                      const MessageCodes& codes) {
  auto& h = ctx_.DB();
  auto [row, err] = db::GetTessikMsgByID(h, id);
  if (err) {
    ctx_.Log().Error(err);
    // A message that cannot be loaded is the client's mistake, 400; a message whose cluster cannot
    // be loaded is answered with 500.
    return {{}, errors::NewError(codes.invalidID, "Invalid TESSIK ID.").WithStatus(400)};
  }
  auto [cluster, cerr] = db::GetCluster(h, row.ClusterID);
  if (cerr) {
    ctx_.Log().Error(cerr);
    return {{}, errors::NewError(codes.clusterNotFound, "Cluster not found.").WithStatus(500)};
  }
  return {{std::move(row), std::move(cluster)}, {}};
}

base::Error tessikCtrl::notConnected(const db::Cluster& cluster, const MessageCodes& codes) {
  // An empty error means that the cluster is enabled and the caller may go on.
  if (cluster.Status == kEnabled) return {};
  ctx_.Log().Error("Cluster is not connected.");
  return errors::NewError(codes.notConnected, "Cluster is not connected.").WithStatus(500);
}

// The shared path of the read-status and download routes. The call supplies the path suffix, the
// codes and texts, and a function that copies the wanted fields from the answer into the row.
base::Result<TessikMessage> tessikCtrl::callForMessage(uint32_t id, const MessageCall& call) {
  auto [found, err] = messageAndCluster(id, call.codes);
  if (err) return {{}, err};
  db::TessikMessage row = std::move(found.first);
  const db::Cluster cluster = std::move(found.second);
  // Held until the return, over the controller call and the save. apply and the code it calls must
  // not lock this mutex again.
  std::lock_guard<std::mutex> upgradeLock(peer::updateTessikMx(cluster.ID));
  if (base::Error cerr = notConnected(cluster, call.codes)) return {{}, cerr};
  auto [res, serr] = peer::SendToController(
      ctx_, cluster,
      {.method = "PUT", .path = "api/tessik/messages/" + std::to_string(row.QuenlorID) + call.pathSuffix,
       .failureLog = call.failureLog,
       .undecodable = call.undecodable,
       .passFieldErrors = false});
  if (serr) return {{}, callError(serr, call.codes.noAnswer, call.codes.undecodable, call.undecodable)};
  // Decoded before apply runs, so an answer that is no message leaves the row unchanged.
  auto [ans, aerr] = answeredMessage(ctx_, res, call.codes.undecodable, call.undecodable);
  if (aerr) return {{}, aerr};
  call.apply(row, ans);
  auto [saved, uerr] = row.Update(ctx_.DB());
  if (uerr) {
    ctx_.Log().Error("Failed to update tessik messages on DB");
    return {{}, base::Error(uerr.Text()).WithStatus(500)};
  }
  return {serializeTessikMsg(row), {}};
}

// ---- read status ----

base::Result<TessikMessage> tessikCtrl::UpdateMessageStatus(uint32_t id) {
  return callForMessage(id, {.codes = {10124124, 10124119, 10124118, 10124120, 10124121},
                             .pathSuffix = "",
                             .failureLog = "Failed to update the package on cluster using port:",
                             .undecodable = "Failed to update TESSIK messages from Quenlor.",
                             .apply = [](db::TessikMessage& row, const TessikMessage& ans) {
                               // Only these two fields are taken over. The upgrade status in the
                               // answer is ignored, so marking a message as read does not disturb
                               // one set around a shut-off.
                               row.ReadStatus = ans.ReadStatus;
                               row.ErrorMessage = ans.ErrorMessage;
                             }});
}

std::vector<TessikMessage> tessikCtrl::UpdateMessagesStatus(const std::string& readAction,
                                                            const std::vector<uint32_t>& ids) {
  std::vector<TessikMessage> out;
  for (uint32_t id : ids) {
    auto [row, err] = db::GetTessikMsgByID(ctx_.DB(), id);
    if (err) {
      ctx_.Log().Error(err);
      continue;
    }
    // A message already in the wanted status causes no controller call and is missing from the
    // result.
    if (row.ReadStatus == readAction) continue;
    auto [m, uerr] = UpdateMessageStatus(id);
    if (uerr) {
      ctx_.Log().Error(uerr);
      continue;
    }
    out.push_back(std::move(m));
  }
  return out;
}

// ---- download ----

base::Result<TessikMessage> tessikCtrl::DownloadTessikMessage(uint32_t id) {
  return callForMessage(id, {.codes = {10124104, 10124108, 10124107, 10124109, 10124106},
                             .pathSuffix = "/download",
                             .failureLog = "Failed to download the package on cluster using port:",
                             .undecodable = "Failed to download TESSIK messages from Quenlor.",
                             .apply = [](db::TessikMessage& row, const TessikMessage& ans) {
                               // Here the upgrade status is the point of the call, so it is taken
                               // from the answer without the KeepUpgradeStatus rule.
                               row.UpgradeStatus = ans.UpgradeStatus;
                               row.ErrorMessage = ans.ErrorMessage;
                             }});
}

// Failures are logged and left out, so the result can be shorter than the IDs given and must be
// matched by ID, not by position.
std::vector<TessikMessage> tessikCtrl::DownloadTessikMessages(const std::vector<uint32_t>& ids) {
  std::vector<TessikMessage> out;
  for (uint32_t id : ids) {
    auto [m, err] = DownloadTessikMessage(id);
    if (err) {
      ctx_.Log().Error(err);
      continue;
    }
    out.push_back(std::move(m));
  }
  return out;
}

// ---- install ----

base::Result<std::pair<int, TessikMessage>> tessikCtrl::InstallTessikMessage(uint32_t id, bool force) {
  auto& h = ctx_.DB();
  // Only the codes of the checks before the install are set; installTessikMessageToCluster has its
  // own for a failed call.
  const MessageCodes codes{.invalidID = 10124105, .clusterNotFound = 10124114, .notConnected = 10124113};
  auto [found, err] = messageAndCluster(id, codes);
  if (err) return {{}, err};
  db::TessikMessage row = std::move(found.first);
  const db::Cluster cluster = std::move(found.second);
  if (base::Error cerr = notConnected(cluster, codes)) return {{}, cerr};
  // Two installs on one cluster would shut off, mark and start the same VMs each on its own.
  if (!claim(cluster.ID)) {
    ctx_.Log().Error("An upgrade of cluster ", cluster.ID, " is already in progress.");
    return {{}, errors::NewError(10124126, "An upgrade of this cluster is already in progress.").WithStatus(409)};
  }
  // From here each return frees the cluster, until the background job takes over.
  Claimed held{cluster.ID};
  // Without a reboot, or when forced, no VM is stopped: the controller is asked within this
  // request and the answer is 200. Otherwise the work goes to the job pool and the answer is 202.
  if (!row.UpdateReboot || force) {
    auto [m, ierr] = installTessikMessageToCluster(cluster, row, force);
    if (ierr) return {{}, ierr};
    return {{200, m}, {}};
  }
  // Remembered so that the message can return to it if the job does not start or the controller
  // refuses the install.
  const std::string before = row.UpgradeStatus;
  row.UpgradeStatus = std::string(kShuttingDownVMs);
  {
    // Locked for this write alone. The failure path below locks the same mutex again, which would
    // deadlock if it were still held.
    std::lock_guard<std::mutex> upgradeLock(peer::updateTessikMx(cluster.ID));
    auto [saved, uerr] = row.Update(h);
    if (uerr) ctx_.Log().Error(uerr);
  }
  // Built before the job starts, so the client sees the shut-off status however quickly the job
  // moves on.
  TessikMessage served = serializeTessikMsg(row);
  // Cluster, row and old status are captured by value, because this call returns while the job
  // still runs.
  bool started = startJob(ctx_, [cluster, row, before](app::Context& job) {
    Claimed jobHeld{cluster.ID};
    (void)NewTessikCtrl(job).shutOffClusterInstancesAndUpdate(cluster, row, before);
  });
  if (!started) {
    ctx_.Log().Error("Could not start the shut-off of cluster ", cluster.ID, ": the job pool is full");
    // Undoes the shut-off status stored above, since no job will ever move the message on from it.
    row.UpgradeStatus = before;
    std::lock_guard<std::mutex> upgradeLock(peer::updateTessikMx(cluster.ID));
    (void)row.Update(h);
    return {{}, base::Error("Could not start the installation: the server is busy").WithStatus(503)};
  }
  // If it stayed true, returning would free the cluster while its VMs are being stopped, and a
  // second install could begin.
  held.owned = false;  // the background task releases the cluster
  return {{202, served}, {}};
}

base::Error tessikCtrl::shutOffClusterInstancesAndUpdate(const db::Cluster& cluster, const db::TessikMessage& msg,
                                                          const std::string& statusBefore) {
  auto& h = ctx_.DB();
  // Runs without the update mutex, so a refresh may change or delete the message in the meantime.
  // Its error is kept and dealt with once the row has been read again.
  base::Error shutErr = NewInstanceCtrl(ctx_).ShutOffClusterInstancesForUpdate(cluster.ID);
  db::TessikMessage row;
  {
    std::unique_lock<std::mutex> upgradeLock(peer::updateTessikMx(cluster.ID));
    // The copy from the request may be stale by now; saving it would undo what a refresh wrote.
    auto [again, err] = db::GetTessikMsgByID(h, msg.ID);
    if (err) {
      ctx_.Log().Error(err);
      // Released first, so that bringing the VMs back does not hold up refreshes and other calls
      // for this cluster.
      upgradeLock.unlock();
      // No install was asked for: the VMs that were stopped run again.
      NewInstanceCtrl(ctx_).resetActiveBeforeUpdateFlagInstances(cluster.ID);
      return err;
    }
    row = again;
    if (shutErr) {
      ctx_.Log().Error(shutErr);
      // This status survives later refreshes for as long as the controller reports "Downloaded" or
      // "Pending".
      row.UpgradeStatus = std::string(kErrorShuttingDownVMs);
      auto [saved, uerr] = row.Update(h);
      if (uerr) ctx_.Log().Error(uerr);
      upgradeLock.unlock();
      NewInstanceCtrl(ctx_).resetActiveBeforeUpdateFlagInstances(cluster.ID);
      return shutErr;
    }
  }
  // Called after the block above has ended, because it locks the same mutex itself.
  auto [served, ierr] = installTessikMessageToCluster(cluster, row, false);
  if (ierr) {
    // The controller did not take the install: nothing reboots, so the stopped VMs run again
    // and the message shows why.
    ctx_.Log().Error(ierr);
    {
      std::lock_guard<std::mutex> upgradeLock(peer::updateTessikMx(cluster.ID));
      // Read once more, as the mutex was free in between. If the message is gone there is no
      // status to restore, but the VMs are started all the same.
      auto [now, rerr] = db::GetTessikMsgByID(h, msg.ID);
      if (!rerr) {
        now.UpgradeStatus = statusBefore;
        now.ErrorMessage = ierr.Text();
        (void)now.Update(h);
      }
    }
    NewInstanceCtrl(ctx_).resetActiveBeforeUpdateFlagInstances(cluster.ID);
    return ierr;
  }
  (void)waitClusterUpdate(cluster, row);
  // Success means that the controller took the install; how the wait ended is only logged.
  return {};
}

base::Result<TessikMessage> tessikCtrl::installTessikMessageToCluster(const db::Cluster& cluster,
                                                                      db::TessikMessage msg, bool force) {
  (void)force;
  // The caller must not hold this mutex: it is not recursive.
  std::lock_guard<std::mutex> upgradeLock(peer::updateTessikMx(cluster.ID));
  auto [res, serr] = peer::SendToController(
      ctx_, cluster,
      {.method = "PUT", .path = "api/tessik/messages/" + std::to_string(msg.QuenlorID) + "/install",
       .failureLog = "Failed to install the package on cluster using port:",
       .undecodable = "Failed to install TESSIK messages from Quenlor.",
       .passFieldErrors = false});
  // Leaves before the status changes, so a message is marked as upgrading only after the
  // controller accepted the install.
  if (serr) return {{}, callError(serr, 10124127, 10124128, "Failed to install TESSIK messages from Quenlor.")};
  msg.UpgradeStatus = std::string(kUpgrading);
  auto [saved, uerr] = msg.Update(ctx_.DB());
  // A failed save does not turn into an error, since the controller is already installing.
  if (uerr) ctx_.Log().Error(uerr);
  return {serializeTessikMsg(msg), {}};
}

// Waits in two phases that share one budget of rounds: first the controller must report the
// expected version, then the database must show the cluster as enabled. With a limit of 30, a
// match in the tenth round leaves twenty for the second phase. A limit of 0 checks nothing and
// ends as a failure.
bool tessikCtrl::waitClusterUpdate(const db::Cluster& cluster, const db::TessikMessage& msg) {
  auto& log = ctx_.Log();
  const std::string& expected = msg.NextVersion;
  bool matched = false, enabled = false;
  for (int64_t round = 0; round < ctx_.Conf().ClusterUpdateTimeoutMins; ++round) {
    // Outside a job the token is empty and never reports a stop.
    if (jobStop.stop_requested()) {
      log.Error("The wait for the upgraded cluster ends with the server: the stopped VMs stay marked");
      return false;
    }
    if (!matched) {
      auto [v, err] = getTessikVersionFromQuenlor(cluster);
      // Errors are passed over in silence, because a cluster that is rebooting may not answer; the
      // next round asks again. The versions must be equal as text.
      if (!err && v.Version == expected) {
        log.Info("Cluster Updated Successfully to version ", v.Version);
        matched = true;
      }
    } else {
      // This phase reads the stored status and does not call the controller.
      auto [now, err] = db::GetCluster(ctx_.DB(), cluster.ID);
      if (!err && now.Status == kEnabled) {
        log.Info("Cluster enabled");
        enabled = true;
        break;
      }
    }
    // One round of the wait; it ends early when the server stops.
    app::RootClock().Pause(std::chrono::seconds(60), jobStop);
  }
  // The VMs are started only when both phases succeeded. A version that matches in the very last
  // round is not enough, as no round is left to see the cluster enabled.
  if (matched && enabled) {
    log.Info("Startup Instances after successful update");
    NewInstanceCtrl(ctx_).StartupActiveBeforeUpdateInstances(cluster.ID);
    return true;
  }
  // The VMs stay off; their marks stay too, so that the next successful upgrade of the cluster
  // starts them (nothing is started on a cluster that is not back).
  if (matched) {
    log.Error("Cluster was updated but did not become enabled: the stopped VMs stay off and marked");
  } else {
    log.Error("Failed to update cluster");
  }
  return false;
}

std::vector<TessikMessage> tessikCtrl::InstallTessikMessages(const std::vector<uint32_t>& ids, bool force) {
  std::vector<db::TessikMessage> found;
  for (uint32_t id : ids) {
    auto [row, err] = db::GetTessikMsgByID(ctx_.DB(), id);
    if (err) {
      ctx_.Log().Error(err);
      continue;
    }
    found.push_back(std::move(row));
  }
  std::vector<TessikMessage> out;
  // Reduced to one message per cluster first: a second one that reboots would be refused with 409
  // while the first is still in progress.
  for (const auto& m : ChooseInstalls(found)) {
    ctx_.Log().Info("Installing tessik message ", m.ID, " on cluster ", m.ClusterID);
    auto [ans, err] = InstallTessikMessage(m.ID, force);
    if (err) {
      ctx_.Log().Error(err);
      continue;
    }
    // The 200 or 202 of the single install is dropped; the upgrade status in each message tells
    // the two apart.
    out.push_back(std::move(ans.second));
  }
  return out;
}

}  // namespace models
