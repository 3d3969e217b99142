// The VMs of a cluster around an update that reboots it: the running ones are stopped and
// marked (ActiveBeforeUpdate) before, exactly the marked ones are started after, and the marks
// are cleared when the update is given up. The mark lives in the database so that a restart of
// the server in between loses nothing.
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "models/clusters/clusters.hpp"
#include "peer/controller_call.hpp"
#include "models/instances/instance_pull.hpp"
#include "models/instances/instances.hpp"
#include "db/accounts/role.hpp"

namespace models {

namespace {

// Only the mark is written, so a pull rewriting the same rows meanwhile loses nothing, and the
// pull never writes the mark.
base::Error WriteMark(db::Handle& h, db::Instance& row, bool mark) {
  row.ActiveBeforeUpdate = mark;
  return db::updateFields(h, row, "instance", {"ActiveBeforeUpdate"});
}

base::Error DefaultStopAndWait(app::Context& ctx, uint32_t rgID, uint32_t instanceID, std::string_view role) {
  auto [served, err] = NewInstanceCtrl(ctx).GetInstance(instanceID, rgID, role);
  if (err) return err;
  auto [row, rerr] = db::GetInstanceByID(ctx.DB(), served.ID);
  if (rerr) return rerr;
  auto [cl, clErr] = peer::LoadCluster(ctx, row.ClusterID, {.notFoundCode = 10109215, .notConnectedCode = 10109216});
  if (clErr) return clErr;
  auto [res, serr] = peer::SendToController(
      ctx, cl,
      {.method = "PUT", .path = "api/instances/" + std::to_string(row.QuenlorID) + "/stop",
       .failureLog = "Failed to stop instance on cluster using port:", .passFieldErrors = false});
  if (serr) {
    const auto* ej = errors::AsJson(serr);
    const bool alreadyStopped =
        ej && (ej->ErrorCode == 150505 + peer::kQuenlorErrorCodeOffset || ej->Message == "Instance is not in active state.");
    if (!alreadyStopped) return base::Error("Failed to stop VM, error: " + (ej ? ej->Message : serr.Text()));
    ctx.Log().Info("VM ", row.ID, " is already stopped on cluster using port:", cl.Port);
  }
  const int64_t limit = ctx.Conf().StopInstanceTimeout;
  for (int64_t counter = 0;; counter += 10) {
    auto [now, gerr] = db::GetInstanceByID(ctx.DB(), instanceID);
    if (gerr) return gerr;
    if (db::ParseInstanceState(now.State) == db::InstanceState::Shutoff) {
      ctx.Log().Info("Instance ID ", instanceID, " became SHUTOFF after ", counter, " seconds.");
      return {};
    }
    if (counter >= limit) {
      std::string msg = "Instance ID " + std::to_string(instanceID) + " in state " + now.State + " after " +
                        std::to_string(counter) + " seconds.";
      ctx.Log().Error(msg);
      return base::Error(msg);
    }
    ctx.Clock().Pause(std::chrono::seconds(10));
  }
}

}  // namespace

StopAndWaitFunc& StopInstanceAndWaitShutoff() {
  static StopAndWaitFunc f = &DefaultStopAndWait;
  return f;
}

base::Error instanceCtrl::ShutOffClusterInstancesForUpdate(uint32_t clusterID) {
  auto& log = ctx_.Log();
  auto& h = ctx_.DB();
  log.Info("Shuting Off Cluster Instances For Update");
  auto [cluster, cerr] = db::GetCluster(h, clusterID);
  if (cerr) {
    log.Error(cerr);
    return cerr;
  }
  if (cluster.State() != db::ClusterStatus::Enabled) {
    log.Error("Cluster is not enabled.");
    return base::Error("Cluster is not enabled.");
  }
  auto [running, rerr] = db::GetInstancesByClusterAndState(h, cluster.ID, db::InstanceState::Active);
  if (rerr && db::ReadFailed(rerr)) log.Error(rerr);

  std::vector<std::future<bool>> stops;
  const StopAndWaitFunc stop = StopInstanceAndWaitShutoff();
  const std::string reqID = ctx_.GetRequestID(), user = ctx_.GetLoggedInUser();
  for (auto& row : running) {
    if (auto werr = WriteMark(h, row, true)) log.Error(werr);
    const uint32_t rgID = row.ResourceGroupID, id = row.ID;
    // Each stop reports exactly once, and the report never blocks it.
    stops.push_back(std::async(std::launch::async, [stop, reqID, user, rgID, id] {
      auto job = app::Context::Job(reqID, user);
      if (auto err = stop(job, rgID, id, db::AdminRole())) {
        job.Log().Error(err);
        return false;
      }
      return true;
    }));
  }
  bool allStopped = true;
  for (auto& s : stops) allStopped = s.get() && allStopped;
  if (!allStopped) {
    log.Error("Some VMs did not shut off for cluster Update.");
    return base::Error("Some VMs did not shut off for cluster Update.");
  }
  log.Info("All VMs shut off successfully");
  return {};
}

namespace {

// Runs the start action, once more when the first try fails; true once a start was accepted.
bool StartAgain(instanceCtrl& inst, const db::Instance& row) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto [ans, err] = inst.DoInstanceAction(row.ID, db::AdminRole(), "start", std::nullopt);
    // 10109228: the controller took the start, only the row was not found afterwards.
    if (!err || (errors::AsJson(err) && errors::AsJson(err)->ErrorCode == 10109228)) return true;
    inst.Ctx().Log().Error("Start of instance ", row.ID, " failed: ", err);
  }
  return false;
}

}  // namespace

// The marked VMs of a cluster, under its instance lock: each is started (a VM that still runs
// when `onlyStopped` is not), and its mark goes only once a start was accepted, so a VM whose
// start never went through is still known to have been running.
static void RestartMarked(instanceCtrl& inst, uint32_t clusterID, bool onlyStopped) {
  peer::InstancesLock held(clusterID);
  auto& ctx = inst.Ctx();
  auto& h = ctx.DB();
  auto [rows, err] = db::GetInstancesByCluster(h, clusterID);
  if (err && db::ReadFailed(err)) ctx.Log().Error(err);
  for (auto& row : rows) {
    if (!row.ActiveBeforeUpdate) continue;
    if (!(onlyStopped && db::ParseInstanceState(row.State) == db::InstanceState::Active) && !StartAgain(inst, row)) continue;
    if (auto werr = WriteMark(h, row, false)) ctx.Log().Error(werr);
  }
}

// The update is given up: the VMs that were running and did stop run again.
void instanceCtrl::resetActiveBeforeUpdateFlagInstances(uint32_t clusterID) { RestartMarked(*this, clusterID, true); }

void instanceCtrl::StartupActiveBeforeUpdateInstances(uint32_t clusterID) { RestartMarked(*this, clusterID, false); }

}  // namespace models
