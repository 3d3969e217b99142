/*
 * Moves a cluster through the states of operations that its controller carries out. Each operation
 * takes the cluster's lock, checks the stored row, writes an interim status and then calls the
 * controller. Factory reset and migration hand that call to StartClusterTask and return at once,
 * so their later failures show up as alerts and status changes and not in the returned result;
 * initialisation calls the controller while the caller waits. A counter shared by all background
 * tasks lets WaitClusterTasks block until none is left. The restart routine at the end puts back
 * clusters found in two of the interim states.
 */
#include "models/clusters/cluster_lifecycle.hpp"

#include <condition_variable>
#include <mutex>
#include <set>

#include "app/jobs.hpp"
#include "peer/controller_call.hpp"
#include "db/resource_groups/network.hpp"
#include "db/clusters/node.hpp"
#include "app/mode.hpp"
#include "models/clusters/nodes.hpp"
#include "peer/connection.hpp"
#include "json/jsonfields.hpp"

namespace models {

// ---- background tasks ----

namespace {

// Guards tasksRunning; tasksDone is signalled under it when the count falls to zero.
std::mutex tasksMu;
std::condition_variable tasksDone;
size_t tasksRunning = 0;

// Must run exactly once per increment made in StartClusterTask: the count is unsigned, so one call
// too many would wrap it to a huge number and waiters would never wake.
void taskEnded() {
  std::lock_guard<std::mutex> g(tasksMu);
  if (--tasksRunning == 0) tasksDone.notify_all();
}

}  // namespace

void StartClusterTask(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> g(tasksMu);
    // Counted before the job is handed over. A fast task could otherwise finish first and
    // decrement from zero, and a waiter could see zero while the task is still queued.
    ++tasksRunning;
  }
  // Held through a shared pointer so that the function is still here to run if Start refuses the
  // job; moving it into the lambda would lose it.
  auto shared = std::make_shared<std::function<void()>>(std::move(task));
  bool started = app::Jobs().Start([shared](std::stop_token) {
    (*shared)();
    taskEnded();
  });
  // The refused task runs on the caller's thread, so the caller returns only after the controller
  // call, and any cluster lock it holds stays held throughout.
  if (!started) {
    (*shared)();
    taskEnded();
  }
}

// Tasks started during the wait extend it, because they raise the same count. Calling this from
// inside a task would block forever, since that task is itself still counted.
void WaitClusterTasks() {
  std::unique_lock<std::mutex> g(tasksMu);
  tasksDone.wait(g, [] { return tasksRunning == 0; });
}

namespace {

void ClusterAlert(app::Context& ctx, const std::string& description, const std::string& level,
                  const std::string& title, uint32_t clusterID) {
  CreateClusterAlarmEntry(ctx.DB(), description, level, title, clusterID);
}

}  // namespace

namespace {

// Changes the caller's row object as well as the database, so a copy taken afterwards for a
// background task already carries the new status.
void setStatus(app::Context& ctx, db::Cluster& row, db::ClusterStatus status) {
  row.SetState(status);
  // Only the status, and only on a live row: a cluster deleted meanwhile gets no row back.
  (void)db::updateFields(ctx.DB(), row, "cluster", {"Status"});
}



void factoryResetTask(app::Context& ctx, db::Cluster cluster) {
  std::string refusedBody;
  auto sent = peer::SendToController(ctx, cluster,
                               {.method = "POST", .path = "api/factory_reset",
                                .failureLog = "Failed to factory reset the cluster using port:",
                                .failuresAtInfo = true, .failedBody = &refusedBody});
  // With no answer there is no body to quote, so the alert gets a fixed text; for other errors it
  // carries what was collected in refusedBody.
  if (peer::ControllerGaveNoAnswer(sent.err)) {
    ClusterAlert(ctx, "Failed to connect with Quenlor", "Failure", "Failed to factory reset cluster", cluster.ID);
  } else if (sent.err) {
    ClusterAlert(ctx, refusedBody, "Failure", "Failed to factory reset cluster", cluster.ID);
  }
  setStatus(ctx, cluster, db::ClusterStatus::Enabled);
}

}  // namespace

// ---- factory reset ----

base::Result<base::Empty> ClusterFactoryReset(app::Context& ctx, uint32_t clusterID) {
  peer::ClusterLock lock(clusterID);
  auto [cluster, err] = peer::LoadCluster(ctx, clusterID, {.notFoundCode = 10100165, .notConnectedCode = 10100166});
  if (err) return {{}, err};
  setStatus(ctx, cluster, db::ClusterStatus::DeletingAssets);
  std::string reqID = ctx.GetRequestID(), user = ctx.GetLoggedInUser();
  // The task captures copies and builds its own job context from the request ID and user, because
  // it can outlive the request's ctx and this function's locals.
  StartClusterTask([reqID, user, cluster] {
    auto job = app::Context::Job(reqID, user);
    factoryResetTask(job, cluster);
  });
  return {{}, {}};
}

// ---- join ----

base::Result<std::vector<Cluster>> GetMigratableClusters(app::Context& ctx, uint32_t clusterID) {
  auto [cluster, err] = peer::LoadCluster(ctx, clusterID, {.notFoundCode = 10100188, .notConnectedCode = 10100189});
  if (err) return {{}, err};
  db::Handle& h = ctx.DB();
  auto [own, nerr] = db::GetNodesByCluster(h, clusterID);
  if (own.size() > 1) {
    ctx.Log().Error("Cluster has more than one node.");
    return {{}, errors::Refuse(422, 10100190, "Only clusters with single node can be migrated.")};
  }
  peer::ControllerRequest req{.method = "GET", .path = "api/migratable_clusters",
                        .failureLog = "Failed to get migratable clusters using port:",
                        .undecodable = "Failed to get migratable clusters on the Quenlor API"};
  auto [res, serr] = peer::SendToController(ctx, cluster, req);
  if (serr) {
    // Only silence from the controller raises an alert; a refusal goes back to the caller as the
    // error alone.
    if (peer::ControllerGaveNoAnswer(serr)) {
      ClusterAlert(ctx, "Failed to get migratable clustersform cluster " + std::to_string(clusterID), "Failure",
                   "Failed to get migratable clusters of cluster: ", clusterID);
    }
    return {{}, serr};
  }
  auto [ids, derr] = peer::DecodeListAnswer<std::string>(res);
  if (derr) return {{}, derr};

  std::vector<Cluster> out;
  // Cluster IDs already listed. If two node IDs lead to cluster 7, or the controller repeats one
  // ID, cluster 7 still appears once.
  std::set<uint32_t> added;
  auto clusters = NewClusterCtrl(ctx);
  for (const auto& id : ids) {
    ctx.Log().Info("Check node: " + id);
    // Node IDs are per controller: every stored node with this ID is a candidate.
    auto [nodes, ferr] = db::GetNodesByQuenlorID(h, id);
    for (const auto& n : nodes) {
      // Going by the active primary node skips clusters matched through another kind of node, and
      // the last test keeps the asking cluster from being offered to itself.
      if (n.State != "ACTIVE" || n.Type != "primary" || n.ClusterID == clusterID) continue;
      ctx.Log().Info("Check cluster: ", n.ClusterID);
      auto [target, cerr] = db::GetCluster(h, n.ClusterID);
      if (cerr || target.State() != db::ClusterStatus::Enabled || added.count(target.ID)) continue;
      ctx.Log().Info("Add cluster: ", target.ID);
      added.insert(target.ID);
      out.push_back(clusters.serializeCluster(target, std::nullopt, std::nullopt));
    }
  }
  return {std::move(out), {}};
}

namespace {

// Both failures, no response and a non-OK status, return an error here; MigrateCluster answers
// either with the same 422.
base::Result<NetworkKeys> getNetworkKeysFromDK(app::Context& ctx, const db::Cluster& cluster) {
  ctx.Log().Info("get network keys for port:", cluster.Port);
  auto& conn = ctx.Controller();
  auto req = conn.HttpRequestRetry("GET", "api/network_keys", cluster.Port);
  auto [res, err] = conn.GetResponseRetry(req, cluster.Port);
  if (err || !res) {
    ctx.Log().Info("Failed to connect with Quenlor on port:", cluster.Port);
    return {{}, base::Error("Cannot connect to Cluster.")};
  }
  if (!res->OK()) {
    ctx.Log().Error("Failed to retrieve network keys from  cluster's port:", cluster.Port);
    return {{}, base::Error("Failed to retrieve network keys information from the API.")};
  }
  NetworkKeys keys;
  (void)json::Decode(res->Body, keys, nullptr);  // missing keys stay empty
  ctx.Log().Info("networkKeys:", keys.ChannelID);
  return {std::move(keys), {}};
}

// On success the status stays "Migrating"; UpdateClusters sets it to enabled once the controller
// answers its node list request. Only a failure is written here.
void startMigrationToQuenlor(app::Context& ctx, db::Cluster cluster, const QuenlorMigrateOpts& opts) {
  ctx.Log().Info("startMigrationToQuenlor for port:", cluster.Port);
  peer::ControllerRequest req{.method = "POST", .path = "api/migrate_cluster", .body = json::Dump(opts),
                        .failureLog = "Failed to migrate cluster on cluster using port:",
                        .undecodable = "the answer is not an error body"};
  auto [res, err] = peer::SendToController(ctx, cluster, req);
  if (!err) return;
  std::string description;
  if (peer::ControllerGaveNoAnswer(err)) {
    description = "Failed to migrate cluster " + std::to_string(cluster.ID);
  } else if (errors::AsJson(err)) {
    description = " Quenlor reported error." + err.Text();
  } else {
    description = " Quenlor reported error: " + err.Text();
  }
  // The alert goes first so that whoever sees "Migration failed" finds the reason beside it.
  ClusterAlert(ctx, description, "Failure", "Failed to migrate cluster", cluster.ID);
  setStatus(ctx, cluster, db::ClusterStatus::MigrationFailed);
}

}  // namespace

base::Result<base::Empty> MigrateCluster(app::Context& ctx, uint32_t migratedID, uint32_t destinationID) {
  // Locals are destroyed in reverse order, so the cluster lock is released before Locked mode
  // ends. Both end when this function returns, not when a pooled task finishes.
  app::LockedMode mode;
  peer::ClusterLock lock(migratedID);
  db::Handle& h = ctx.DB();

  auto [dest, derr] = db::GetCluster(h, destinationID);
  if (derr || dest.Name.empty()) return {{}, errors::Refuse(404, 10100172, "Cluster not found.")};
  if (dest.State() != db::ClusterStatus::Enabled) {
    ctx.Log().Error("Destination Cluster is not connected.");
    return {{}, errors::Refuse(500, 10100176, "Destination Cluster is not connected.")};
  }
  // Finds the lowest free blade ID, counting from 1: with blades 1, 2 and 4 stored, the lookup for
  // 3 finds nothing and 3 is used. A failed database read must not pass for a free ID, so it ends
  // the call with 500.
  uint32_t blade = 1;
  for (;; ++blade) {
    auto [n, berr] = db::GetNodeByClusterIDAndBladeID(h, destinationID, blade);
    if (!berr) continue;
    if (db::ReadFailed(berr)) return {{}, berr.WithStatus(500)};
    break;
  }
  auto [mgt, merr] = db::GetNetworkByClusterIDAndMGT(h, destinationID);
  if (merr) return {{}, errors::Refuse(404, 10100175, "Destination cluster MAC address not found.")};
  auto [keys, kerr] = getNetworkKeysFromDK(ctx, dest);
  if (kerr) return {{}, errors::Refuse(422, 10100173, "Failed to retrieve network keys information from the API.")};

  auto [joining, jerr] = db::GetCluster(h, migratedID);
  if (jerr || joining.Name.empty()) return {{}, errors::Refuse(404, 10100172, "Cluster not found.")};
  if (joining.State() != db::ClusterStatus::Enabled) {
    ctx.Log().Error("Migrate Cluster is not connected.");
    return {{}, errors::Refuse(500, 10100177, "Migrate Cluster is not connected.")};
  }
  if (joining.Version != dest.Version) {
    ctx.Log().Error("Migrate and destination clusters are not in the same version.");
    return {{}, errors::Refuse(500, 10100178, "Migrate and destination clusters are not in the same version.")};
  }
  // The first write of this function: every refusal above leaves both clusters' stored status as
  // it was.
  setStatus(ctx, joining, db::ClusterStatus::Migrating);
  // Filled by position, and the first three members are all strings, so a changed order would
  // still compile and send the wrong values. Channel, key and MAC come from the destination; the
  // blade ID is the one found free there.
  QuenlorMigrateOpts opts{keys.ChannelID, keys.EncryptionKey, mgt.MAC, blade};
  std::string reqID = ctx.GetRequestID(), user = ctx.GetLoggedInUser();
  StartClusterTask([reqID, user, joining, opts] {
    auto job = app::Context::Job(reqID, user);
    startMigrationToQuenlor(job, joining, opts);
  });
  return {{}, {}};
}

// ---- initialisation ----

base::Result<base::Empty> InitializeCluster(app::Context& ctx, const InitializeClusterOpts& opts, uint32_t clusterID) {
  peer::ClusterLock lock(clusterID);
  auto [cluster, err] = peer::LoadCluster(
      ctx, clusterID, {.notFoundCode = 10100113, .notConnectedCode = 10100181, .notConnectedStatus = 422});
  if (err) return {{}, err};
  setStatus(ctx, cluster, db::ClusterStatus::InitializingCluster);
  // Restores the enabled status on every exit after this point, exceptions included. It is
  // declared after the lock and the row it refers to, so it is destroyed first and its write still
  // happens under the lock.
  struct BackToEnabled {
    app::Context& ctx;
    db::Cluster& row;
    ~BackToEnabled() { setStatus(ctx, row, db::ClusterStatus::Enabled); }
  } guard{ctx, cluster};

  const auto& conf = ctx.Conf();
  // Only the type comes from the request; the network range, gateway and prefix come from the
  // server's configuration.
  nlohmann::ordered_json body;
  body["initialization_type"] = opts.InitializationType;
  body["network_start_ip"] = conf.ClusterInitializeNetworkStartIP;
  body["network_end_ip"] = conf.ClusterInitializeNetworkEndIP;
  body["network_gateway"] = conf.ClusterInitializeNetworkGateway;
  body["network_prefix"] = conf.ClusterInitializeNetworkPrefix;
  // The replace handler substitutes invalid UTF-8 in the caller's type; with the default handler
  // dump would throw on it.
  auto [res, serr] = peer::SendToController(
      ctx, cluster,
      {.method = "POST", .path = "api/initialize_cluster",
       .body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
       .failureLog = "Failed to update cluster using port:",
       .undecodable = "Failed to update cluster on the Quenlor API"});
  // An empty serr means success. The guard then sets the cluster to enabled whether or not the
  // controller accepted the request.
  return {{}, serr};
}

// ---- restart fix-up ----

void UpdateClustersStatusAfterJorvRestart(app::Context& ctx) {
  // Other interim states, such as "Migrating" and "Deleting Assets", are not touched here.
  for (db::ClusterStatus status : {db::ClusterStatus::InitializingCluster, db::ClusterStatus::CleaningUpCluster}) {
    auto [rows, err] = db::GetClustersByStatus(ctx.DB(), status);
    for (const auto& r : rows) {
      peer::ClusterLock lock(r.ID);
      // Read again under the lock: an operation may have moved the cluster on meanwhile.
      auto [row, rerr] = db::GetCluster(ctx.DB(), r.ID);
      // Without this check, a cluster that had moved to another state since the list was read
      // would be overwritten with enabled.
      if (rerr || row.State() != status) continue;
      setStatus(ctx, row, db::ClusterStatus::Enabled);
    }
  }
}


}  // namespace models
