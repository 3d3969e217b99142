#include "models/clusters/cores.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>

#include "peer/controller_call.hpp"
#include "db/clusters/node.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "json/jsonfields.hpp"

namespace models {

namespace {

// A cluster record that only names the controller's port (the queries by port).
db::Cluster atPort(uint64_t port) {
  db::Cluster cl;
  cl.Port = static_cast<uint32_t>(port);
  return cl;
}

// The query failures by port: a transport failure passes the connector's error on, any other
// failed answer is the one text.
base::Error queryFailure(const base::Error& err) {
  if (err.Status() == 422 || err.Text() == "Failed to retrieve cores from API") {
    return base::Error("Failed to retrieve cores from API");
  }
  return err;
}

}  // namespace

std::optional<int64_t> CoreNumberOf(const std::string& id) {
  size_t first = id.find('_');
  if (first == std::string::npos) return std::nullopt;
  size_t second = id.find('_', first + 1);
  if (second == std::string::npos) return std::nullopt;
  size_t end = id.find('_', second + 1);
  std::string_view part(id.data() + second + 1, (end == std::string::npos ? id.size() : end) - second - 1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  if (part.empty() || ec != std::errc() || p != part.data() + part.size()) return std::nullopt;
  return n;
}

std::vector<Core> SerializeCores(const std::vector<db::Core>& rows) {
  std::vector<Core> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    out.push_back(Core{r.ID, r.QuenlorID, r.Number, r.NumaID, r.NodeID, r.ZkGroupID, r.ResourceGroupID});
  }
  return out;
}

base::Result<std::vector<Core>> GetClusterCores(app::Context& ctx, uint32_t clusterID) {
  auto [rows, err] = db::GetCoresByClusterID(ctx.DB(), clusterID);
  if (err && db::ReadFailed(err)) ctx.Log().Error(err);
  return {SerializeCores(rows), {}};
}

namespace {

// The cluster's node and resource-group rows by controller ID, read once per pull: a cluster
// has thousands of cores on a few nodes, so one lookup per core would be most of the pull.
// Of several nodes with one ID the last the server returns counts (as a lookup of one takes
// it), of several groups the lowest row ID.
struct CoreOwners {
  std::map<std::string, uint32_t> nodes;
  std::map<uint32_t, uint32_t> groups;

  static CoreOwners Read(app::Context& ctx, uint32_t clusterID) {
    CoreOwners o;
    auto [nodes, nerr] = db::GetNodesByCluster(ctx.DB(), clusterID);
    if (nerr && db::ReadFailed(nerr)) ctx.Log().Error(nerr);
    for (const auto& n : nodes) o.nodes[n.QuenlorID] = n.ID;
    auto [groups, gerr] = db::FindByCluster<db::ResourceGroup>(ctx.DB(), clusterID);
    if (gerr && db::ReadFailed(gerr)) ctx.Log().Error(gerr);
    for (const auto& g : groups) {
      auto [it, added] = o.groups.emplace(g.QuenlorID, g.ID);
      if (!added && g.ID < it->second) it->second = g.ID;
    }
    return o;
  }
};

}  // namespace

void UpdateCoresForCluster(app::Context& ctx, const db::Cluster& cluster) {
  // Only what the report changed is written: most syncs change no core. The owners are read
  // once the list is in, after the pulls of the nodes and groups before it.
  std::optional<CoreOwners> owners;
  peer::Pull<db::Core, QuenlorCore>(
      ctx, cluster,
      {.path = "api/cores",
       .disabledLog = "cannot retrieve cores, cluster is disabled",
       .fetchFailureLog = "Failed to retrieve cluster's cores from port:",
       .decodeFailureLog = "Failed to unmarshal cores, err: ",
       .failedLog = "failed to retrieve cores from API",
       .readRowsOnce = true},
      {.id = [](const QuenlorCore& c) { return c.ID; },
       .fill =
           [&ctx, &owners](db::Core& row, const db::Cluster& cl, const QuenlorCore& c) {
             if (!owners) owners = CoreOwners::Read(ctx, cl.ID);
             row.QuenlorID = c.ID;
             row.ClusterID = cl.ID;
             row.ZkGroupID = c.ZkGroupID;
             row.NumaID = c.NumaID;
             row.Number = c.Number;
             auto node = owners->nodes.find(c.NodeID);
             row.NodeID = node == owners->nodes.end() ? std::nullopt : std::optional<uint32_t>(node->second);
             row.ResourceGroupID.reset();
             if (c.ResourceGroupID != 0) {
               if (auto rg = owners->groups.find(c.ResourceGroupID); rg != owners->groups.end())
                 row.ResourceGroupID = rg->second;
             }
           }});
}

base::Result<std::map<std::string, int64_t>> GetCoresPerNodeFromRG(app::Context& ctx, uint64_t port,
                                                                   uint32_t quenlorRGID) {
  auto [res, err] = peer::SendToController(ctx, atPort(port),
                                     {.path = "api/resource_groups/" + std::to_string(quenlorRGID) + "/cores",
                                      .failureLog = "Failed to retrieve cores from port:",
                                      .undecodable = "Failed to retrieve cores from API",
                                      .failuresAtInfo = true});
  if (err) return {{}, queryFailure(err)};
  std::vector<QuenlorCore> cores;
  std::string why;
  if (!peer::DecodeList(res.Body, cores, &why)) {
    ctx.Log().Error("Failed to unmarshal response: ", why);
    return {{}, base::Error("Failed to unmarshal response")};
  }
  std::map<std::string, int64_t> perGroup;
  for (const auto& c : cores) ++perGroup[c.ZkGroupID];
  return {std::move(perGroup), {}};
}

base::Result<std::vector<std::string>> GetAvailableCores(app::Context& ctx, uint64_t port,
                                                         const std::string& quenlorNodeID,
                                                         const std::vector<int64_t>& excluded) {
  auto [res, err] = peer::SendToController(ctx, atPort(port),
                                     {.path = "api/nodes/" + peer::PathSegment(quenlorNodeID) + "/cores",
                                      .failureLog = "Failed to retrieve cores from port:",
                                      .undecodable = "Failed to retrieve cores from API"});
  if (err) return {{}, queryFailure(err)};
  std::vector<QuenlorCore> cores;
  std::string why;
  (void)peer::DecodeList(res.Body, cores, &why);  // an undecodable answer offers no core
  std::vector<std::string> out;
  for (const auto& c : cores) {
    if (c.ResourceGroupID != 0) continue;
    auto number = CoreNumberOf(c.ID);
    if (!number) {
      ctx.Log().Info("core ", c.ID, " carries no core number: not offered");
      continue;
    }
    if (std::find(excluded.begin(), excluded.end(), *number) != excluded.end()) continue;
    out.push_back(c.ID);
  }
  std::string list;
  for (const auto& id : out) list += (list.empty() ? "" : " ") + id;
  ctx.Log().Info("available cores are:", "[", list, "]");
  return {std::move(out), {}};
}

}  // namespace models
