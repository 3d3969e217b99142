#include "models/clusters/nodes.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "models/clusters/cluster_delete.hpp"
#include "models/clusters/cluster_lifecycle.hpp"
#include "models/clusters/clusters.hpp"
#include "peer/controller_call.hpp"
#include "db/clusters/core.hpp"
#include "db/instances/instance.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "peer/connection.hpp"
#include "json/jsonfields.hpp"

namespace models {

namespace {

std::mutex serverMu;
ServeInstanceFunc& instanceServer() {
  static ServeInstanceFunc f;
  return f;
}
ResourceGroupServerMaker& resourceGroupServer() {
  static ResourceGroupServerMaker f;
  return f;
}

std::string storagesText(const std::vector<Storage>& list) {
  std::string out;
  json::detail::AppendValue(out, list);
  return out;
}

}  // namespace

namespace {

// The served nodes of a cluster for the served cluster record.
nlohmann::ordered_json clusterNodes(app::Context& ctx, uint32_t clusterID) {
  std::string out;
  // The served cluster shows the nodes that could be read (a failed read is logged).
  json::detail::AppendValue(out, NewNodeCtrl(ctx).GetClusterNodes(clusterID).value);
  return nlohmann::ordered_json::parse(out);
}

const bool nodesReaderSet = (SetClusterNodesReader(&clusterNodes), true);

}  // namespace

void SetInstanceServer(ServeInstanceFunc f) {
  std::lock_guard<std::mutex> g(serverMu);
  instanceServer() = std::move(f);
}

void SetResourceGroupServer(ResourceGroupServerMaker f) {
  std::lock_guard<std::mutex> g(serverMu);
  resourceGroupServer() = std::move(f);
}

std::string EncodeIsolation(const ControllerNetConf& c) {
  nlohmann::ordered_json j;
  j["vlan"] = c.VLAN;
  j["vlan_id"] = c.VLANID;
  j["configuration_type"] = c.ConfigurationType;
  if (!c.IP.empty()) j["ip"] = c.IP;
  j["gateway"] = c.Gateway;
  j["dns"] = c.DNS;
  j["subnet"] = c.Subnet;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

uint64_t AvailableMemoryOf(uint64_t total, int64_t virtualMemory) {
  if (virtualMemory <= 0) return total;
  uint64_t used = static_cast<uint64_t>(virtualMemory);
  return used >= total ? 0 : total - used;
}

base::Result<std::vector<Storage>> getStoragesFromDK(app::Context& ctx, const std::string& groupID, uint32_t port) {
  ctx.Log().Info("get storages for port:", port);
  auto& conn = ctx.Controller();
  auto req = conn.HttpRequestRetry("GET", "api/zkgroups/" + peer::PathSegment(groupID) + "/disks", port);
  auto [res, err] = conn.GetResponseRetry(req, port);
  if (err || !res) {
    ctx.Log().Info("Failed to connect with Quenlor on port:", port);
    return {{}, err ? err : base::Error("no answer from the cluster controller")};
  }
  if (!res->OK()) {
    ctx.Log().Error("Failed to retrieve cluster from port:", port);
    return {{}, base::Error("Failed to retrieve cluster from port:" + std::to_string(port))};
  }
  std::vector<Storage> list;
  peer::DecodeList(res->Body, list, nullptr);  // a body that is not a list gives no entries
  ctx.Log().Info("storages:", storagesText(list));
  return {std::move(list), {}};
}

namespace {

// Makes a node's stored rows (`stored`, as read) equal to the listed storages. New rows are
// added to `fresh` for the caller to insert (with those of other nodes).
void matchNodeStorages(app::Context& ctx, const db::Node& node, const std::vector<Storage>& storages,
                       std::vector<db::Storage> stored, std::vector<db::Storage>& fresh) {
  db::Handle& h = ctx.DB();
  // Of several rows of one storage the oldest is kept and the others are deleted.
  std::sort(stored.begin(), stored.end(), [](const db::Storage& a, const db::Storage& b) { return a.ID < b.ID; });
  std::map<std::string, db::Storage> kept;
  for (auto& row : stored) {
    if (!kept.emplace(row.StorageID, row).second) (void)row.Delete(h);
  }
  std::set<std::string> listed;
  // A new storage listed twice takes its later entry.
  std::map<std::string, size_t> freshAt;
  for (const auto& s : storages) {
    listed.insert(s.ID);
    if (auto it = kept.find(s.ID); it != kept.end()) {
      db::Storage& row = it->second;
      const db::Storage before = row;
      row.TotalMB = s.TotalMB, row.UsedMB = s.UsedMB, row.State = s.State;
      // An unchanged storage is not written; a changed one only in what changed.
      if (auto uerr = db::WriteChangedColumns(h, before, row, "storages")) ctx.Log().Error(uerr);
      continue;
    }
    auto [at, added] = freshAt.emplace(s.ID, fresh.size());
    if (added) fresh.emplace_back();
    db::Storage& row = fresh[at->second];
    row.ClusterID = node.ClusterID, row.NodeID = node.ID, row.StorageID = s.ID;
    row.TotalMB = s.TotalMB, row.UsedMB = s.UsedMB, row.State = s.State;
  }
  for (auto& [id, row] : kept) {
    if (!listed.count(id)) (void)row.Delete(h);
  }
}

// The stored storages of a cluster's nodes for one pass over its node list, read at once: a
// read per node would be most of a sync's statements. A node met a second time in the pass,
// or every node when the read failed, has its rows read on its own.
class ClusterStorages {
 public:
  ClusterStorages(app::Context& ctx, uint32_t clusterID) : ctx_(ctx) {
    auto [rows, err] = db::getList<db::Storage>(
        ctx.DB(), "storages", "`node_id` IN (SELECT `id` FROM `nodes` WHERE `cluster_id` = ? AND `deleted_at` IS NULL)",
        "", {clusterID});
    if (err && db::ReadFailed(err)) {
      ctx.Log().Error(err);
      return;
    }
    read_ = true;
    for (auto& r : rows) byNode_[r.NodeID].push_back(std::move(r));
  }

  ~ClusterStorages() { Flush(); }

  // initializeDBNodeStorages for a node of the cluster saved in this pass; its new rows are
  // inserted at the next Flush, with those of the other nodes.
  void Match(const db::Node& node, const std::vector<Storage>& storages) {
    if (node.ID == 0) return;
    if (!read_ || !done_.insert(node.ID).second) {
      Flush();  // the node's own read must see the rows it was given before
      initializeDBNodeStorages(ctx_, &node, storages);
      return;
    }
    // A node without an entry had no row when the pass began (a new one among them).
    auto it = byNode_.find(node.ID);
    std::vector<db::Storage> stored;
    if (it != byNode_.end()) stored = std::move(it->second);
    matchNodeStorages(ctx_, node, storages, std::move(stored), fresh_);
  }
  // Inserts the new rows (a row that cannot be stored is left out, as a failed insert was).
  void Flush() {
    for (const auto& e : db::createRows(ctx_.DB(), fresh_, "storages")) ctx_.Log().Debug(e);
    fresh_.clear();
  }

 private:
  app::Context& ctx_;
  bool read_ = false;
  std::map<uint32_t, std::vector<db::Storage>> byNode_;
  std::set<uint32_t> done_;
  std::vector<db::Storage> fresh_;
};

}  // namespace

void initializeDBNodeStorages(app::Context& ctx, const db::Node* node, const std::vector<Storage>& storages) {
  if (!node || node->ID == 0) return;
  // The node's rows are read once and matched in memory. A failed read changes nothing (a new
  // row would duplicate a stored one).
  auto [stored, err] = db::GetStoragesByNode(ctx.DB(), node->ID);
  if (err && db::ReadFailed(err)) {
    ctx.Log().Error(err);
    return;
  }
  std::vector<db::Storage> fresh;
  matchNodeStorages(ctx, *node, storages, std::move(stored), fresh);
  (void)db::createRows(ctx.DB(), fresh, "storages");  // a row that cannot be stored is left out
}

// ---- the served node ----

Node NodeCtrl::serializeNode(const db::Node& r) {
  Node n;
  n.ID = r.ID, n.BladeID = r.BladeID, n.ChassisID = r.ChassisID, n.TotalCores = r.TotalCores;
  n.ClusterID = r.ClusterID, n.UsedCores = r.UsedCores, n.TotalMemory = r.TotalMemory;
  n.AvailableMemory = r.AvailableMemory, n.CommittedMemory = r.CommittedMemory, n.DKGroupID = r.DKGroupID;
  n.IsReserved = r.IsReserved, n.VMs = r.VMs, n.Type = r.Type, n.State = r.State;
  n.VirtualMemory = r.VirtualMemory, n.CommittedVCPUs = r.CommittedVCPUs, n.VirtualCores = r.VirtualCores;
  n.ReservedCores = r.ReservedCores, n.DravikVersion = r.DravikVersion;
  n.ContainsController = r.ContainsController, n.QuenlorID = r.QuenlorID;
  auto [rows, err] = db::GetStoragesByNode(ctx_.DB(), r.ID);
  if (!err && !rows.empty()) {
    n.Storages.emplace();
    for (const auto& s : rows) n.Storages->push_back({s.StorageID, s.TotalMB, s.UsedMB, s.State});
  }
  return n;
}

std::vector<Node> NodeCtrl::serializeNodes(const std::vector<db::Node>& rows) {
  std::vector<Node> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(serializeNode(r));
  return out;
}

base::Result<std::vector<Node>> NodeCtrl::GetClusterNodes(uint32_t clusterID) {
  auto [rows, err] = db::GetNodesByCluster(ctx_.DB(), clusterID);
  if (err) {
    if (db::ReadFailed(err)) ctx_.Log().Error(err);
    return {{}, db::ListFailed(err)};
  }
  return {serializeNodes(rows), {}};
}

base::Result<Node> NodeCtrl::GetClusterNode(uint32_t clusterID, uint32_t nodeID) {
  auto [row, err] = db::GetNodeByClusterIDAndID(ctx_.DB(), clusterID, nodeID);
  if (err) return {{}, errors::NewError(10119119, "Node not found.").WithStatus(404)};
  return {serializeNode(row), {}};
}

std::vector<Node> NodeCtrl::GetNodesFromCluster(const db::Cluster& cluster) {
  auto nodes = GetClusterNodes(cluster.ID).value;
  std::string text;
  json::detail::AppendValue(text, nodes);
  ctx_.Log().Info("nodes: ", text);
  return nodes;
}

// ---- the pull ----

void NodeCtrl::UpdateNodeToDB(db::Node& row, uint32_t clusterID, const QuenlorNode& n) {
  row.ChassisID = n.ChassisID, row.BladeID = n.BladeID, row.ClusterID = clusterID, row.QuenlorID = n.ID;
  row.DKGroupID = n.DKGroupID, row.TotalCores = n.TotalCores, row.TotalMemory = n.TotalMemory;
  row.UsedCores = n.UsedCores, row.VMs = n.VMs, row.State = n.State, row.Type = n.Type;
  row.VirtualMemory = n.VirtualMemory;
  row.CommittedMemory = n.CommittedMemory > 0 ? static_cast<uint64_t>(n.CommittedMemory) : 0;
  row.CommittedVCPUs = n.CommittedVCPUs, row.VirtualCores = n.VirtualCores, row.ReservedCores = n.ReservedCores;
  row.DravikVersion = n.DravikVersion, row.ContainsController = n.ContainsController;
  row.AvailableMemory = AvailableMemoryOf(n.TotalMemory, n.VirtualMemory);
}

base::Result<std::vector<QuenlorNode>> NodeCtrl::GetNodesFromAPI(const db::Cluster& cluster) {
  auto [res, err] = peer::SendToController(ctx_, cluster,
                                     {.method = "GET", .path = "api/nodes",
                                      .failureLog = "Failed to retrieve cluster's nodes from port:",
                                      .undecodable = "Failed to retrieve the data from API"});
  if (err) {
    if (err.Status() == 422) return {{}, base::Error("Failed to retrieve the data from API")};
    return {{}, err};
  }
  return peer::DecodeListAnswer<QuenlorNode>(res);
}

void NodeCtrl::UpdateNodesForCluster(const db::Cluster& cluster) {
  // Each node's storages are read once the list is in, before any row is written; a failed
  // read keeps the storages the list carried.
  std::map<const QuenlorNode*, std::vector<Storage>> storages;
  std::optional<ClusterStorages> stored;
  peer::PullOps<db::Node, QuenlorNode> ops;
  ops.id = [](const QuenlorNode& n) { return n.ID; };
  ops.accept = [&](const std::vector<QuenlorNode>& list) {
    for (const auto& n : list) {
      ctx_.Log().Info("Get storage for nodeID:", n.ID);
      auto [got, err] = getStoragesFromDK(ctx_, n.DKGroupID, cluster.Port);
      if (err) {
        ctx_.Log().Info(err);
        storages[&n] = n.Storages;
      } else {
        storages[&n] = std::move(got);
      }
    }
    stored.emplace(ctx_, cluster.ID);
    return true;
  };
  ops.fill = [&](db::Node& row, const db::Cluster& cl, const QuenlorNode& n) { UpdateNodeToDB(row, cl.ID, n); };
  ops.afterSave = [&](db::Node& row, const QuenlorNode& n) { stored->Match(row, storages[&n]); };
  // The pull's transactions and the storages' inserts after it are one batch.
  sql::DB::Batch batch(ctx_.DB(), peer::kPullBatchWrites);
  peer::Pull(ctx_, cluster,
       {.path = "api/nodes",
        .disabledLog = "cannot retrieve nodes, cluster is disabled",
        .fetchFailureLog = "Failed to retrieve cluster's nodes from port:",
        .failedLog = "failed to retrieve nodes from API",
        .readRowsOnce = true},
       ops);
  if (stored) stored->Flush();
}

void UpdateNodesForCluster(app::Context& ctx, const db::Cluster& cluster) {
  NewNodeCtrl(ctx).UpdateNodesForCluster(cluster);
}

// ---- the probe's nodes and the end of a join ----

namespace {

// The cluster that `n` was joined from: a "Migrating" cluster other than this one whose only
// live node has the same controller ID and the same chassis.
std::optional<uint32_t> joinedFrom(app::Context& ctx, const QuenlorNode& n, uint32_t clusterID) {
  db::Handle& h = ctx.DB();
  auto [candidates, err] = db::GetNodesByQuenlorID(h, n.ID);
  if (err && db::ReadFailed(err)) ctx.Log().Error(err);
  for (const auto& old : candidates) {
    if (old.ClusterID == clusterID || old.ChassisID != n.ChassisID) continue;
    auto [cl, cerr] = db::GetCluster(h, old.ClusterID);
    if (cerr || cl.State() != db::ClusterStatus::Migrating) continue;
    auto [nodes, nerr] = db::GetNodesByCluster(h, cl.ID);
    if (nerr || nodes.size() != 1) continue;
    return cl.ID;
  }
  return std::nullopt;
}

}  // namespace

void NodeCtrl::initializeDBNodesAndStorages(std::vector<QuenlorNode>& nodes, uint32_t clusterID) {
  db::Handle& h = ctx_.DB();
  // The cluster's nodes are read once and matched here; of several rows with one controller ID
  // the last the server returns is taken, as a lookup of one would. A failed read changes
  // nothing: a node taken for new would be stored twice.
  auto [rows, rerr] = db::GetNodesByCluster(h, clusterID);
  if (rerr && db::ReadFailed(rerr)) {
    ctx_.Log().Error(rerr);
    return;
  }
  std::map<std::string, db::Node> known;
  for (auto& r : rows) known[r.QuenlorID] = std::move(r);
  ClusterStorages stored(ctx_, clusterID);
  // The nodes and their storages are written in transactions of bounded size.
  sql::DB::Batch batch(ctx_.DB(), peer::kPullBatchWrites);
  // A join ends only while a cluster is "Migrating": without one, a new node is just new.
  std::optional<bool> anyMigrating;
  auto mayBeJoined = [&] {
    if (!anyMigrating) {
      auto [migrating, merr] = db::GetClustersByStatus(h, db::ClusterStatus::Migrating);
      if (merr && db::ReadFailed(merr)) ctx_.Log().Error(merr);
      // A failed read looks further, as before: the join's own checks decide.
      anyMigrating = !migrating.empty() || (merr && db::ReadFailed(merr));
    }
    return *anyMigrating;
  };
  // New nodes are inserted together (multi-row inserts) once the list has been gone through,
  // and the storages of every node are matched after that, in list order.
  std::vector<db::Node> fresh;
  std::map<std::string, size_t> freshAt;
  constexpr size_t kStored = static_cast<size_t>(-1);
  struct NodeStorages {
    size_t fresh;  // the node's place in `fresh`, or kStored with the stored row in `row`
    db::Node row;
    const std::vector<Storage>* storages;
  };
  std::vector<NodeStorages> matches;
  for (auto& n : nodes) {
    db::Node row;
    if (auto it = freshAt.find(n.ID); it != freshAt.end()) {
      // A new node listed twice takes its later entry, as an update by the second would.
      UpdateNodeToDB(fresh[it->second], n.ClusterID, n);
      matches.push_back({it->second, {}, &n.Storages});
      continue;
    }
    if (auto it = known.find(n.ID); it != known.end()) {
      row = it->second;
    } else if (mayBeJoined()) {
      if (auto old = joinedFrom(ctx_, n, clusterID)) {
        ctx_.Log().Info("Migrated's cluster node " + n.ID + " appeared. Deleting migrated cluster: " +
                        std::to_string(*old));
        std::string reqID = ctx_.GetRequestID(), user = ctx_.GetLoggedInUser(), nodeID = n.ID;
        StartClusterTask([reqID, user, clusterID, nodeID] {
          auto job = app::Context::Job(reqID, user);
          NewNodeCtrl(job).initializeMigratedNode(clusterID, nodeID);
        });
        auto [ok, derr] = DeleteCluster(ctx_, *old);
        if (derr) {
          ctx_.Log().Error("Migrate: Failed to delete cluster. Errors: ", derr);
          CreateClusterAlarmEntry(ctx_.DB(), "Migrate cluster " + std::to_string(*old) + " Failed to delete cluster.", "Failure",
                       "Failed to delete cluster", *old);
        }
      }
    }
    const db::Node before = row;
    UpdateNodeToDB(row, n.ClusterID, n);
    if (row.ID == 0) {
      freshAt[n.ID] = fresh.size();
      matches.push_back({fresh.size(), {}, &n.Storages});
      fresh.push_back(std::move(row));
      continue;
    }
    if (base::Error serr = db::WriteChangedColumns(h, before, row, "nodes")) {
      ctx_.Log().Error(serr);
      continue;
    }
    known[n.ID] = row;  // the list names a node twice: the second finds the first's row
    matches.push_back({kStored, std::move(row), &n.Storages});
  }
  for (const auto& e : db::createRows(h, fresh, "nodes")) ctx_.Log().Error(e);
  for (const auto& m : matches) {
    const db::Node& node = m.fresh == kStored ? m.row : fresh[m.fresh];
    if (node.ID != 0) stored.Match(node, *m.storages);  // a node that could not be stored has none
  }
  stored.Flush();
}

void NodeCtrl::initializeMigratedNode(uint32_t clusterID, const std::string& quenlorNodeID) {
  auto [cluster, err] = db::GetCluster(ctx_.DB(), clusterID);
  if (err) {
    ctx_.Log().Error("No Cluster found");
    return;
  }
  auto [res, serr] = peer::SendToController(ctx_, cluster,
                                      {.method = "POST", .path = "api/nodes/" + peer::PathSegment(quenlorNodeID) + "/initialise",
                                       .failureLog = "Failed to initialise node cluster using port:"});
  if (serr) {
    if (const auto* e = errors::AsJson(serr)) ctx_.Log().Error(e->Message);
  }
}

// ---- node operations ----

namespace {

struct NodeOp {
  int64_t clusterCode;
  int64_t nodeCode;
  bool requireEnabled = false;
  int64_t notConnectedCode = 0;
};

// The cluster (by the operation's checks) and the node of that cluster.
base::Result<std::pair<db::Cluster, db::Node>> loadNode(app::Context& ctx, uint32_t clusterID, uint32_t nodeID,
                                                        const NodeOp& op) {
  auto [cluster, err] = peer::LoadCluster(ctx, clusterID,
                                    {.notFoundCode = op.clusterCode, .notConnectedCode = op.notConnectedCode,
                                     .requireEnabled = op.requireEnabled});
  if (err) return {{}, err};
  auto [node, nerr] = db::GetNodeByClusterIDAndID(ctx.DB(), clusterID, nodeID);
  if (nerr) {
    ctx.Log().Error(nerr);
    return {{}, errors::NewError(op.nodeCode, "Node not found.").WithStatus(404)};
  }
  return {{std::move(cluster), std::move(node)}, {}};
}

}  // namespace

base::Result<base::Empty> NodeCtrl::DoNodeAction(uint32_t clusterID, uint32_t nodeID, const NodeActionOpts& opts) {
  auto [cn, err] = loadNode(ctx_, clusterID, nodeID, {10119115, 10119116});
  if (err) return {{}, err};
  auto [res, serr] = peer::SendToController(ctx_, cn.first,
                                      {.method = "PUT", .path = "api/nodes/" + peer::PathSegment(cn.second.QuenlorID) + "/action",
                                       .body = json::Dump(opts),
                                       .failureLog = "Failed to initiallize node action on cluster using port:",
                                       .undecodable = "Failed to initiallize node action on the Quenlor API",
                                       .passFieldErrors = false});
  return {{}, serr};
}

base::Result<base::Empty> NodeCtrl::GetRemovalValidation(uint32_t clusterID, uint32_t nodeID) {
  auto [cn, err] = loadNode(ctx_, clusterID, nodeID, {10119104, 10119105});
  if (err) return {{}, err};
  auto [res, serr] = peer::SendToController(
      ctx_, cn.first,
      {.method = "GET", .path = "api/nodes/" + peer::PathSegment(cn.second.QuenlorID) + "/validate_removal",
       .failureLog = "Failed to retrieve validation of node deletion on cluster using port:",
       .undecodable = "Failed to retrieve validation of node deletion on the Quenlor API",
       .passFieldErrors = false,
       .refusalKeepsStatus = true});
  return {{}, serr};
}

base::Result<base::Empty> NodeCtrl::DeletePhysicalNode(uint32_t clusterID, uint32_t nodeID, bool force) {
  auto [cn, err] = loadNode(ctx_, clusterID, nodeID, {10119106, 10119110, true, 10119109});
  if (err) return {{}, err};
  auto [res, serr] = peer::SendToController(
      ctx_, cn.first,
      {.method = "DELETE",
       .path = "api/nodes/" + peer::PathSegment(cn.second.QuenlorID) + "?force=" + (force ? "true" : "false"),
       .failureLog = "Failed to delete node on cluster using port:",
       .undecodable = "Failed to delete node on the Quenlor API",
       .passFieldErrors = false});
  return {{}, serr};
}

base::Result<base::Empty> NodeCtrl::IsolateNode(uint32_t clusterID, uint32_t nodeID, const ControllerNetConf& conf) {
  auto [cn, err] = loadNode(ctx_, clusterID, nodeID, {10119128, 10119129});
  if (err) return {{}, err};
  auto [res, serr] = peer::SendToController(
      ctx_, cn.first,
      {.method = "POST", .path = "api/nodes/" + peer::PathSegment(cn.second.QuenlorID) + "/isolate_to_cluster",
       .body = EncodeIsolation(conf),
       .failureLog = "Failed to isolate node from cluster using port:",
       .undecodable = "Failed to isolate node on the Quenlor API",
       .passFieldErrors = false});
  if (serr) return {{}, serr};
  // Only the state: a pull running at the same moment may rewrite the rest of the row.
  cn.second.State = "Isolating";
  (void)db::updateFields(ctx_.DB(), cn.second, "node", {"State"});
  return {{}, {}};
}

base::Result<std::vector<nlohmann::ordered_json>> NodeCtrl::GetClusterResourceGroupsOfNode(uint32_t clusterID,
                                                                                          uint32_t nodeID) {
  db::Handle& h = ctx_.DB();
  auto [cores, err] = db::GetCoresByClusterIDAndNodeID(h, clusterID, nodeID);
  if (err && db::ReadFailed(err)) {
    ctx_.Log().Error(err);
    return {{}, errors::NewError(10119122, "Cores not found.").WithStatus(404)};
  }
  ResourceGroupServerMaker make;
  {
    std::lock_guard<std::mutex> g(serverMu);
    make = resourceGroupServer();
  }
  ServeResourceGroupFunc serve = make ? make(ctx_) : nullptr;
  std::vector<nlohmann::ordered_json> out;
  std::vector<uint32_t> seen;
  for (const auto& c : cores) {
    if (!c.ResourceGroupID) continue;
    auto [rg, rerr] = db::GetResourceGroupByClusterAndID(h, clusterID, *c.ResourceGroupID);
    if (rerr) {
      ctx_.Log().Error(rerr);
      return {{}, errors::NewError(10119123, "ResourceGroup not found.").WithStatus(404)};
    }
    if (std::find(seen.begin(), seen.end(), rg.ID) != seen.end()) continue;
    seen.push_back(rg.ID);
    if (serve) {
      out.push_back(serve(rg));
    } else {
      out.push_back(nlohmann::ordered_json{{"id", rg.ID}, {"name", rg.Name}});
    }
  }
  return {std::move(out), {}};
}

base::Result<std::vector<nlohmann::ordered_json>> NodeCtrl::GetClusterInstancesOfNode(uint32_t clusterID,
                                                                                     uint32_t nodeID) {
  auto [rows, err] = db::GetInstancesByClusterAndNodeID(ctx_.DB(), clusterID, nodeID);
  if (err && db::ReadFailed(err)) {
    ctx_.Log().Error(err);
    return {{}, errors::NewError(10119126, "Instances not found.").WithStatus(404)};
  }
  ServeInstanceFunc serve;
  {
    std::lock_guard<std::mutex> g(serverMu);
    serve = instanceServer();
  }
  std::vector<nlohmann::ordered_json> out;
  for (const auto& r : rows) {
    if (serve) {
      out.push_back(serve(ctx_, r));
    } else {
      out.push_back(nlohmann::ordered_json{{"id", r.ID}, {"name", r.Name}});
    }
  }
  return {std::move(out), {}};
}

}  // namespace models
