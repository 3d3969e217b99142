#include "models/scheduler/scheduler.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>

#include "app/jobs.hpp"
#include "base/pool.hpp"
#include "cron/cron.hpp"
#include "models/scheduler/health.hpp"
#include "models/scheduler/map_keys.hpp"
#include "peer/pulls.hpp"
#include "models/scheduler/stats.hpp"
#include "models/accounts/users.hpp"
#include "peer/connection.hpp"
#include "ids/uuid.hpp"

namespace models {

namespace {

// ---- the per-cluster guard sets ----

// The clusters whose run of one kind is under way; claiming is one step, so two ticks never
// both start a run for the same cluster.
class GuardSet {
 public:
  bool Claim(uint32_t id) {
    std::lock_guard<std::mutex> g(mu_);
    return ids_.insert(id).second;
  }
  void Release(uint32_t id) {
    std::lock_guard<std::mutex> g(mu_);
    ids_.erase(id);
  }
  // Releases a claimed entry on every way out of its scope, so that a run that fails does not
  // keep its cluster from the next ticks.
  struct Hold {
    GuardSet& set;
    uint32_t id;
    ~Hold() { set.Release(id); }
  };

 private:
  std::mutex mu_;
  std::set<uint32_t> ids_;
};

GuardSet& checkingClusters() {
  static GuardSet s;
  return s;
}
GuardSet& checkingHealthStatusClusters() {
  static GuardSet s;
  return s;
}

// The per-cluster runs. A pool of their own, bounded, so that clusters whose controllers hang
// hold at most one thread each (the guard sets) and never take the threads of the server's
// other jobs.
base::JobPool& clusterRuns() {
  static base::JobPool pool(256, 4096);
  return pool;
}

using Connector = std::shared_ptr<peer::QuenlorConnector>;

app::Context runContext(const std::string& requestID, const Connector& conn) {
  app::Context ctx = app::Context::Job(requestID);
  if (conn) ctx.UseController(conn);
  return ctx;
}

void runPull(std::string_view name, app::Context& ctx, const db::Cluster& cluster) {
  if (!peer::RunPull(name, ctx, cluster)) ctx.Log().Debug(name, " is not available: skipped");
}

// The asset sync of a cluster whose guard entry the caller holds.
void syncClusterAssets(app::Context& ctx, const db::Cluster& cluster, std::stop_token stop) {
  ctx.Log().Info("Running Update Cluster Assets for Cluster ID: ", cluster.ID);
  runPull("UpdateClusters", ctx, cluster);
  auto [fresh, err] = db::GetCluster(ctx.DB(), cluster.ID);
  if (err || fresh.State() != db::ClusterStatus::Enabled) {
    ctx.Log().Info("Cluster not enabled. Skipping Update Cluster Assets.");
    return;
  }
  ctx.Log().Info("Running the update assets scheduler for the Cluster ID: ", fresh.ID);
  runPull("UpdateClusters", ctx, fresh);
  runPull("UpdateSupportSessionForCluster", ctx, fresh);
  runPull("UpdateNodesForCluster", ctx, fresh);
  if (fresh.PendingApproval) return;
  for (std::string_view name : AssetPulls()) {
    if (stop.stop_requested()) return;
    runPull(name, ctx, fresh);
  }
  ctx.Log().Info("### Completed running the update cluster assets for the Cluster ID: ", fresh.ID);
}

void pollClusterHealth(app::Context& ctx, const db::Cluster& cluster) {
  ctx.Log().Info("Running Update Cluster health status for Cluster ID: ", cluster.ID);
  UpdateHealthStatusCluster(ctx, cluster);
}

// Starts one run per cluster on the cluster pool, each holding its guard entry to its end.
void startPerCluster(app::Context& ctx, const Connector& conn, const std::vector<db::Cluster>& clusters,
                     GuardSet& guard, const char* busyLog,
                     void (*run)(app::Context&, const db::Cluster&, std::stop_token)) {
  for (const auto& cl : clusters) {
    if (!guard.Claim(cl.ID)) {
      ctx.Log().Info(busyLog, cl.ID);
      continue;
    }
    std::string id = ctx.GetRequestID();
    bool started = clusterRuns().Start([id, conn, cl, &guard, run](std::stop_token stop) {
      GuardSet::Hold held{guard, cl.ID};
      app::Context rc = runContext(id, conn);
      run(rc, cl, stop);
    });
    if (!started) {
      guard.Release(cl.ID);
      ctx.Log().Error("Could not start the run of cluster ", cl.ID, ": too many runs are waiting");
    }
  }
}

void updateAssets(app::Context& ctx, const Connector& conn) {
  auto [all, err] = db::GetClusters(ctx.DB());
  if (err) {
    ctx.Log().Error(err);
    return;
  }
  std::vector<db::Cluster> chosen;
  for (auto& cl : all) {
    if (cl.State() == db::ClusterStatus::Enabled || cl.State() == db::ClusterStatus::Disabled) chosen.push_back(std::move(cl));
  }
  startPerCluster(ctx, conn, chosen, checkingClusters(), "Already updating cluster assets for cluster ID: ",
                  [](app::Context& rc, const db::Cluster& cl, std::stop_token stop) { syncClusterAssets(rc, cl, stop); });
}

void updateClustersHealthStatus(app::Context& ctx, const Connector& conn) {
  auto [enabled, err] = db::GetClustersByStatus(ctx.DB(), db::ClusterStatus::Enabled);
  if (err) {
    if (db::ReadFailed(err)) ctx.Log().Error(err);
    return;
  }
  startPerCluster(ctx, conn, enabled, checkingHealthStatusClusters(),
                  "Already updating cluster health status for cluster ID: ",
                  [](app::Context& rc, const db::Cluster& cl, std::stop_token) { pollClusterHealth(rc, cl); });
}

// Statistics and alerts, side by side; returns when both have ended.
void statsAndAlerts(app::Context& ctx) {
  std::thread alerts([&ctx] {
    app::Context ac = app::Context::Job(ctx.GetRequestID());
    UpdateAlerts(ac);
  });
  UpdateStats(ctx);
  alerts.join();
}

// The folder of the database backups. It needs its search bit for the backups to be written
// into it, so it is made 0755, and an existing folder without the owner's rights gets them.
void makeBackupFolder(app::Context& ctx) {
  const std::string& folder = ctx.Conf().DBBackupFolder;
  if (folder.empty()) return;
  namespace fs = std::filesystem;
  std::error_code ec;
  bool made = fs::create_directories(folder, ec);
  if (ec) {
    ctx.Log().Error("Could not create the database backup folder ", folder, ": ", ec.message());
    return;
  }
  if (made) {
    fs::permissions(folder, fs::perms(0755), fs::perm_options::replace, ec);
  } else {
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ec);
  }
  if (ec) ctx.Log().Error("Could not set the rights of the database backup folder ", folder, ": ", ec.message());
}

// ---- the periodic jobs ----

struct PeriodicJob {
  std::string spec;
  std::string prefix;
  std::string line;
  std::function<void(app::Context&, const Connector&, std::stop_token)> work;
  // The job's previous work is still under way: the tick starts nothing.
  std::atomic<bool> running{false};
};

// Runs a job's work on the job pool unless its previous work is still running.
void startWork(PeriodicJob& job, std::shared_ptr<app::Context> ctx, Connector conn) {
  if (job.running.exchange(true)) {
    ctx->Log().Info(job.line, ": the previous run has not ended; this tick starts nothing");
    return;
  }
  bool started = app::Jobs().Start([&job, ctx, conn](std::stop_token stop) {
    struct Done {
      std::atomic<bool>& running;
      ~Done() { running = false; }
    } done{job.running};
    job.work(*ctx, conn, stop);
  });
  if (!started) {
    job.running = false;
    ctx->Log().Error(job.line, ": could not start, the job pool is full");
  }
}

void tick(PeriodicJob& job) {
  auto ctx = std::make_shared<app::Context>(app::Context::Job(job.prefix + uuid::NewUUIDV4()));
  Connector conn = peer::NewQuenlorConnectCtrl(*ctx);
  ctx->UseController(conn);
  ctx->Log().Info(job.line);
  startWork(job, ctx, conn);
}

struct Jobs {
  std::mutex mu;
  std::vector<std::unique_ptr<PeriodicJob>> list;
  // Ticks only log and hand the work on, so they run on the table's own thread.
  cron::Table table{cron::Table::Options{{}, [](cron::Table::Job j) { j(); }}};
};
Jobs& jobs() {
  static Jobs j;
  return j;
}

std::vector<std::unique_ptr<PeriodicJob>> makeJobs(const confs::Configuration& conf) {
  auto secs = [](auto v) { return std::to_string(v); };
  std::vector<std::unique_ptr<PeriodicJob>> out;
  auto add = [&](std::string spec, std::string prefix, std::string line,
                 std::function<void(app::Context&, const Connector&, std::stop_token)> work) {
    auto j = std::make_unique<PeriodicJob>();
    j->spec = std::move(spec);
    j->prefix = std::move(prefix);
    j->line = std::move(line);
    j->work = std::move(work);
    out.push_back(std::move(j));
  };
  std::string p = secs(conf.AssetsSyncPeriodSeconds);
  add("@every " + p + "s", "sched-sync-", "Cron job Clusters Sync (every " + p + "s)",
      [](app::Context& c, const Connector& k, std::stop_token) { updateAssets(c, k); });
  p = secs(conf.ClusterHealthStatusPeriodSeconds);
  add("@every " + p + "s", "sched-sync-", "Cron job Clusters Health Status Sync (every " + p + "s)",
      [](app::Context& c, const Connector& k, std::stop_token) { updateClustersHealthStatus(c, k); });
  p = secs(conf.UpdateStatsPeriodSeconds);
  add("@every " + p + "s", "sched-stats-", "Cron job Stats Sync (every " + p + "s)",
      [](app::Context& c, const Connector&, std::stop_token) { statsAndAlerts(c); });
  p = secs(conf.UpdateJorvHealthServicesSeconds);
  add("@every " + p + "s", "sched-healthServices-", "Cron job Health Services Sync (every " + p + "s)",
      [](app::Context& c, const Connector&, std::stop_token) { CheckServicesStatus(c); });
  p = secs(conf.UpdateJorvHealthResourcesSeconds);
  add("@every " + p + "s", "sched-healthResources-", "Cron job Health Resources Sync (every " + p + "s)",
      [](app::Context& c, const Connector&, std::stop_token) { CheckResourcesStatus(c); });
  add("@every 1m", "sched-1m-", "Cron job: @every 1m",
      [](app::Context& c, const Connector&, std::stop_token) {
        app::RunSchedulerTask("CheckScheduledSnapshots", c);
        app::RunSchedulerTask("RemoveExpiredUploads", c);
      });
  p = secs(conf.RecipeTemplatesSyncTimeMins);
  add("@every " + p + "m", "sched-recipes-", "Cron job: every " + p + "m",
      [](app::Context& c, const Connector&, std::stop_token) { app::RunSchedulerTask("UpdateRecipeTemplates", c); });
  p = secs(conf.DBBackupPeriodMinutes);
  add("@every " + p + "m", "sched-backup-", "Cron job DB backup (every " + p + "m)",
      [](app::Context& c, const Connector&, std::stop_token) { app::RunSchedulerTask("CreateDBBackup", c); });
  p = secs(conf.TemplatesSyncPeriodSeconds);
  add("@every " + p + "s", "sched-templates-", "Cron job Templates Sync (every " + p + "s)",
      [](app::Context& c, const Connector&, std::stop_token) { app::RunSchedulerTask("SyncTemplates", c); });
  add("@midnight", "sched-cleanup-", "Cron job Cleanup Deleted Assets (@midnight)",
      [](app::Context& c, const Connector&, std::stop_token) { CleanupDeletedAssets(c); });
  return out;
}

}  // namespace


const std::vector<std::string_view>& AssetPulls() {
  static const std::vector<std::string_view> kPulls{
      "UpdateFlavorsForCluster",       "UpdateReposForCluster",        "UpdateNetworksForCluster",
      "UpdateDatastoresForCluster",    "UpdateDisksForCluster",        "UpdatePCIDevsForCluster",
      "UpdatePLTDevsForCluster",       "UpdateResourceGroupsForCluster", "UpdateCoresForCluster",
      "UpdateImagesForCluster",        "UpdateInstancesForCluster",    "UpdateVDisksForCluster",
      "UpdateTessikMessagesForCluster", "UpdateDHCPSubnetsForCluster"};
  return kPulls;
}

bool UpdateClusterAssets(app::Context& ctx, const db::Cluster& cluster) {
  if (!checkingClusters().Claim(cluster.ID)) {
    ctx.Log().Info("Already updating cluster assets for cluster ID: ", cluster.ID);
    return false;
  }
  GuardSet::Hold held{checkingClusters(), cluster.ID};
  syncClusterAssets(ctx, cluster, {});
  return true;
}

bool UpdateClusterHealthStatus(app::Context& ctx, const db::Cluster& cluster) {
  if (!checkingHealthStatusClusters().Claim(cluster.ID)) {
    ctx.Log().Info("Already updating cluster health status for cluster ID: ", cluster.ID);
    return false;
  }
  GuardSet::Hold held{checkingHealthStatusClusters(), cluster.ID};
  pollClusterHealth(ctx, cluster);
  return true;
}

void UpdateAssets(app::Context& ctx) { updateAssets(ctx, peer::NewQuenlorConnectCtrl(ctx)); }

void UpdateClustersHealthStatus(app::Context& ctx) {
  updateClustersHealthStatus(ctx, peer::NewQuenlorConnectCtrl(ctx));
}

void CleanupDeletedAssets(app::Context& ctx) {
  const auto cutoff = sql::Now() - std::chrono::hours(ctx.Conf().CleanupDeletedAssetsAfterHours);
  uint64_t removed = 0;
  for (const sql::TableSchema* t : db::AllTables()) {
    uint64_t n = 0;
    // A table without soft deletes is passed over; a failed statement does not stop the rest.
    if (base::Error err = sql::PurgeSoftDeleted(ctx.DB(), *t, cutoff, &n)) {
      ctx.Log().Info("Cleanup of deleted rows in ", t->name, " failed: ", err.Text());
      continue;
    }
    removed += n;
  }
  ctx.Log().Info("Cleanup Deleted Assets: ", removed, " rows deleted more than ",
                 ctx.Conf().CleanupDeletedAssetsAfterHours, " hours ago were removed");
}

namespace {

void schedulerRun(std::stop_token stop) {
  app::Context ctx = app::Context::Job("orvella-scheduler");
  Connector conn = peer::NewQuenlorConnectCtrl(ctx);
  ctx.UseController(conn);
  ctx.Log().Info("Initialize JORV2 API Scheduler...");

  CreateStartupAccounts(stop);
  if (stop.stop_requested()) return;
  CreateMapBoxKeys(ctx);
  app::RunSchedulerTask("UpdateMovesAfterJorvRestart", ctx);
  app::RunSchedulerTask("UpdateClustersStatusAfterJorvRestart", ctx);
  app::RunSchedulerTask("RemoveUnfinishedClusterAdds", ctx);
  app::RunSchedulerTask("MarkInterruptedAWSBuilds", ctx);
  app::RunSchedulerTask("RemoveUnfinishedDBBackups", ctx);
  app::RunSchedulerTask("EndRecipeRunsCutShort", ctx);
  app::RunSchedulerTask("RepairRecipeTemplatesAfterJorvRestart", ctx);
  updateAssets(ctx, conn);
  if (stop.stop_requested()) return;
  CheckResourcesStatus(ctx);
  CheckServicesStatus(ctx);
  updateClustersHealthStatus(ctx, conn);
  app::RunSchedulerTask("AddDefaultRecipeTemplateRepo", ctx);
  app::RunSchedulerTask("UpdateRecipeTemplates", ctx);
  makeBackupFolder(ctx);
  if (stop.stop_requested()) return;

  Jobs& js = jobs();
  std::lock_guard<std::mutex> g(js.mu);
  if (js.list.empty()) js.list = makeJobs(ctx.Conf());
  // Statistics and alerts run as the first run of their job, so the job's first tick does not
  // start a second import beside them.
  for (auto& j : js.list) {
    if (j->prefix == "sched-stats-") {
      startWork(*j, std::make_shared<app::Context>(app::Context::Job("orvella-scheduler")), conn);
    }
  }
  app::RunSchedulerTask("StartAllScheduledSnapshots", ctx);
  if (!app::Jobs().Start([](std::stop_token) {
        app::Context zc = app::Context::Job("orvella-scheduler");
        app::RunSchedulerTask("UpdateAvailabilityZones", zc);
      })) {
    ctx.Log().Error("Could not start the availability-zone refresh: the job pool is full");
  }
  if (stop.stop_requested()) return;
  for (auto& j : js.list) {
    PeriodicJob* job = j.get();
    auto [id, err] = js.table.Add(job->spec, [job] { tick(*job); });
    if (err) ctx.Log().Error("Cron job \"", job->spec, "\" is not scheduled: ", err.Text());
  }
  js.table.Start();
}

}  // namespace

void Scheduler() { schedulerRun({}); }

void StartScheduler() {
  // The scheduler's first step makes the start-up accounts; logins wait for it (bounded).
  HoldLoginsForStartupAccounts();
  if (!app::Jobs().Start([](std::stop_token stop) { schedulerRun(stop); })) {
    uxlog::Error("Could not start the scheduler: the job pool is full.");
    ReleaseLoginsHold();
  }
}

// The runs are joined here, while the process is whole: left to the pool's static destructor,
// they would go on using objects destroyed before it.
void StopScheduler() {
  jobs().table.Stop();
  clusterRuns().Stop();
}

}  // namespace models
