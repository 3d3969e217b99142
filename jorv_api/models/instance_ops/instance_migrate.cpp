/*
 * Lists the nodes an instance can move to and starts the move. Both operations first pass
 * CheckInstance, then use the resulting scope for the controller call and for node lookups within
 * the instance's cluster. Nodes are translated both ways: controller IDs become node records when
 * listing, and a database ID becomes a controller ID when migrating.
 */
#include "models/instance_ops/instance_migrate.hpp"

#include <nlohmann/json.hpp>

#include "peer/controller_call.hpp"
#include "db/clusters/node.hpp"
#include "models/instance_ops/instance_checks.hpp"
#include "errors/errors.hpp"

namespace models {

namespace {
// The codes fill InstanceCheckCodes by position, so their order must follow its fields.
// byInstanceCluster is left out and stays false, so the cluster is taken from the resource group.
constexpr InstanceCheckCodes kCandidateChecks{10109357, 10109358, 10109359, 10109360, 10109361, 10109362};
constexpr InstanceCheckCodes kMigrateChecks{10109347, 10109348, 10109349, 10109350, 10109351, 10109352};
}  // namespace

base::Result<std::vector<DravikForMigration>> InstanceMigrateCtrl::GetMigrateInstanceDraviks(
    uint32_t instanceID, std::optional<uint32_t> rgID, std::string_view role) {
  auto [s, err] = CheckInstance(ctx_, instanceID, rgID, role, kCandidateChecks);
  if (err) return {{}, err};
  // No method is named, so the call goes out as the default GET.
  auto [res, cerr] = CallForInstance(ctx_, s,
                                     {.path = InstancePath(s.inst, "/migrate/draviks"),
                                      .failureLead = "Failed to get migrate nodes for instance ",
                                      .noConnectionCode = 10109363,
                                      .undecodableCode = 10109364});
  if (cerr) return {{}, cerr};
  std::vector<quenlorDravikForMigration> offered;
  std::string why;
  if (!peer::DecodeList(res.Body, offered, &why)) {
    ctx_.Log().Error(why);
    return {{}, errors::Refuse(500, 10109365, "Cluster returned an invalid response.")};
  }
  NodeCtrl nodes(ctx_);
  std::vector<DravikForMigration> out;
  for (const auto& c : offered) {
    auto [row, nerr] = db::GetNodeByQuenlorIDAndClusterID(ctx_.DB(), c.Dravik, s.cluster.ID);
    if (nerr) {
      ctx_.Log().Error(nerr);
      // A node the database does not know is logged and skipped, not treated as a failure: three
      // offered nodes with one unknown give two, and the list may end up empty.
      continue;
    }
    out.push_back({nodes.serializeNode(row), c.StorageOptimizedState, c.TotalVirtualCores, c.UsedVirtualCores});
  }
  return {std::move(out), {}};
}

base::Result<base::Empty> InstanceMigrateCtrl::MigrateInstance(uint32_t instanceID, std::optional<uint32_t> rgID,
                                                               std::string_view role, uint32_t nodeID, bool restart) {
  auto [s, err] = CheckInstance(ctx_, instanceID, rgID, role, kMigrateChecks);
  if (err) return {{}, err};
  // The lookup includes the cluster, so a node of another cluster is refused before anything is
  // sent.
  auto [node, nerr] = db::GetNodeByClusterIDAndID(ctx_.DB(), s.cluster.ID, nodeID);
  if (nerr) {
    ctx_.Log().Error(nerr);
    return {{}, errors::Refuse(404, 10109353, "Dravik Node not found.")};
  }
  // The controller knows the node by its own ID, so the database ID from the request is not what
  // is sent.
  nlohmann::ordered_json body{{"dravik", node.QuenlorID}, {"restart", restart}};
  auto [res, cerr] = CallForInstance(ctx_, s,
                                     {.method = "PUT",
                                      .path = InstancePath(s.inst, "/migrate"),
                                      .body = body.dump(),
                                      .failureLead = "Failed to migrate instance ",
                                      .noConnectionCode = 10109354,
                                      .undecodableCode = 10109355});
  if (cerr) return {{}, cerr};
  // The controller's answer body is not read; a 2xx status alone counts as success.
  return {{}, {}};
}

}  // namespace models
