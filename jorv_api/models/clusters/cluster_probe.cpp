#include "models/clusters/cluster_probe.hpp"

#include "json/limits.hpp"

#include <optional>
#include <string>
#include <vector>

#include "peer/controller_call.hpp"
#include "models/clusters/nodes.hpp"
#include "models/providers/providers.hpp"
#include "peer/connection.hpp"
#include "json/jsonfields.hpp"

namespace models {

namespace {

// The cluster row read again under the lock; nullopt (logged) when it is gone, so that the
// probe never writes a row for a cluster that was deleted meanwhile.
std::optional<db::Cluster> reread(app::Context& ctx, uint32_t id) {
  auto [row, err] = db::GetCluster(ctx.DB(), id);
  if (err) {
    ctx.Log().Error(err);
    return std::nullopt;
  }
  return row;
}

// Only the columns the probe owns are written, and only on a live row.
void saveStatus(app::Context& ctx, db::Cluster& row, std::initializer_list<std::string_view> fields) {
  (void)db::updateFields(ctx.DB(), row, "cluster", fields);
}

void disable(app::Context& ctx, db::Cluster& row) {
  if (row.State() != db::ClusterStatus::Enabled) return;
  row.SetState(db::ClusterStatus::Disabled);
  saveStatus(ctx, row, {"Status"});
}

// Storage provider repair of a cluster that comes into service; false when the cluster went
// away while the lock was given up.
bool repairProvider(app::Context& ctx, peer::ClusterLock& lock, uint32_t id) {
  auto row = reread(ctx, id);
  if (!row) return false;
  lock.Release();
  base::Error derr = NewProviderCtrl(ctx).DeassignInconsistentProviderFromCluster(row->GeneralStorageProviderID, id);
  lock.Retake();
  if (derr) ctx.Log().Error(derr);
  row = reread(ctx, id);
  if (!row) return false;
  if (!row->GeneralStorageProviderID || row->QuenlorGeneralStorageProviderID) return true;
  // The assignment hands the provider's credentials to the controller: not before the cluster
  // has been approved.
  if (row->PendingApproval) return true;
  ctx.Log().Info("As the cluster " + std::to_string(id) + " is going to state enabled, create storage provider if not created.");
  lock.Release();
  base::Error err = NewProviderCtrl(ctx).AssignProviderToCluster(*row->GeneralStorageProviderID, id).err;
  lock.Retake();
  if (!err) return true;
  ctx.Log().Error(err);
  row = reread(ctx, id);
  if (!row) return false;
  row->GeneralStorageProviderID.reset();
  saveStatus(ctx, *row, {"GeneralStorageProviderID"});
  return true;
}

}  // namespace

void UpdateClusters(app::Context& ctx, const db::Cluster& given) {
  const uint32_t id = given.ID;
  ctx.Log().Info("Checking Cluster: ", id);
  peer::ClusterLock lock(id);
  auto first = reread(ctx, id);
  if (!first) return;
  db::Cluster cluster = *first;

  auto& conn = ctx.Controller();
  auto req = conn.HttpRequestRetry("GET", "api/nodes", cluster.Port);
  auto [res, err] = conn.GetResponseRetry(req, cluster.Port);
  if (err || !res) {
    ctx.Log().Info("Failed to connect with Quenlor on port:", cluster.Port);
    if (err) ctx.Log().Info(err);
    disable(ctx, cluster);
    return;
  }
  // A list nested past the reading limit is no answer either: taken for an empty list it would
  // remove every node of the mirror.
  if (!res->OK() || !json::DepthWithin(res->Body)) {
    ctx.Log().Info("Failed to retrieve cluster from port:", cluster.Port);
    if (res->OK()) ctx.Log().Info("the JSON list nests deeper than ", json::kMaxDepth, " levels");
    disable(ctx, cluster);
    return;
  }

  if (cluster.State() != db::ClusterStatus::Enabled && !repairProvider(ctx, lock, id)) return;

  auto current = reread(ctx, id);
  if (!current) return;
  cluster = *current;
  std::vector<QuenlorNode> nodes;
  peer::DecodeList(res->Body, nodes, nullptr);  // a body that is not a node list gives no entries
  std::string text;
  json::detail::AppendValue(text, nodes);
  ctx.Log().Info(text);

  for (auto& n : nodes) {
    ctx.Log().Info("Get storage for nodeID:", n.ID);
    auto [storages, serr] = getStoragesFromDK(ctx, n.DKGroupID, cluster.Port);
    if (serr) {
      ctx.Log().Info(serr);
    } else {
      n.Storages = std::move(storages);
    }
    n.ClusterID = cluster.ID;
    if (n.Type == "primary" && cluster.Host != "aws") {
      cluster.QuenlorIP = n.QuenlorIP;
      cluster.PrimaryMacAddress = n.MacAddress;
    }
  }
  NewNodeCtrl(ctx).initializeDBNodesAndStorages(nodes, cluster.ID);

  if (cluster.State() != db::ClusterStatus::Enabled) {
    cluster.SetState(db::ClusterStatus::Enabled);
    saveStatus(ctx, cluster, {"Status", "QuenlorIP", "PrimaryMacAddress"});
  }
}

}  // namespace models
