// The node routes under /api/clusters/{cl_id}/nodes.
#include <set>
#include <string>

#include "handlers/handler.hpp"
#include "models/clusters/nodes.hpp"

namespace handlers {

namespace {

// Both ids stay 0 when nodePath fails, so a caller must check ok() before it reads either of them.
struct NodeIDs {
  uint32_t cluster = 0, node = 0;
};

// The two path variables in order, each with its own code and message.
base::Result<NodeIDs> nodePath(const app::Context& ctx, const web::Request& r, int64_t clusterCode,
                               int64_t nodeCode, const char* nodeMessage) {
  // The cluster is checked first, so a request with both ids unusable is told only about the
  // cluster. For NodeAction that is code 10119112, never 10119113.
  auto cl = PathID(ctx, r, "cl_id", clusterCode, "Provided Cluster ID is invalid.");
  if (!cl.ok()) return {{}, cl.err};
  auto node = PathID(ctx, r, "node_id", nodeCode, nodeMessage);
  if (!node.ok()) return {{}, node.err};
  return {{cl.value, node.value}, {}};
}

}  // namespace

// This route names its cluster variable "id", not "cl_id", and has no node, so it calls PathID
// directly instead of nodePath.
Answer GetClusterNodes(app::Context& ctx, const web::Request& r) {
  auto id = PathID(ctx, r, "id", 10119101, "Provided Cluster ID is invalid.");
  // PathID has already logged the parse error, so the refusal is answered without a second log
  // entry.
  if (!id.ok()) return FailQuietly(id.err);
  return Reply(ctx, models::NewNodeCtrl(ctx).GetClusterNodes(id.value),
               200);
}

// A failure of the lookup itself goes through Reply, which logs it and answers with the error's
// own status, or 500 if it has none.
Answer GetClusterNode(app::Context& ctx, const web::Request& r) {
  auto ids = nodePath(ctx, r, 10119117, 10119118, "Provided Node ID is invalid.");
  if (!ids.ok()) return FailQuietly(ids.err);
  return Reply(ctx, models::NewNodeCtrl(ctx).GetClusterNode(ids.value.cluster, ids.value.node), 200);
}

Answer GetClusterResourceGroupsOfNode(app::Context& ctx, const web::Request& r) {
  auto ids = nodePath(ctx, r, 10119120, 10119121, "Provided Node ID is invalid.");
  if (!ids.ok()) return FailQuietly(ids.err);
  return Reply(ctx, models::NewNodeCtrl(ctx).GetClusterResourceGroupsOfNode(ids.value.cluster, ids.value.node), 200);
}

Answer GetClusterInstancesOfNode(app::Context& ctx, const web::Request& r) {
  auto ids = nodePath(ctx, r, 10119124, 10119125, "Provided Node ID is invalid.");
  if (!ids.ok()) return FailQuietly(ids.err);
  return Reply(ctx, models::NewNodeCtrl(ctx).GetClusterInstancesOfNode(ids.value.cluster, ids.value.node), 200);
}

// The model method behind this route is GetRemovalValidation, without the "OfNode" of the
// handler's name.
Answer GetRemovalValidationOfNode(app::Context& ctx, const web::Request& r) {
  auto ids = nodePath(ctx, r, 10119102, 10119103, "Invalid Node ID provided.");
  if (!ids.ok()) return FailQuietly(ids.err);
  return Reply(ctx, models::NewNodeCtrl(ctx).GetRemovalValidation(ids.value.cluster, ids.value.node), 200);
}

Answer NodeAction(app::Context& ctx, const web::Request& r) {
  auto ids = nodePath(ctx, r, 10119112, 10119113, "Provided Node ID is invalid.");
  if (!ids.ok()) return FailQuietly(ids.err);
  // The body is decoded only once both ids are good, so an unusable id hides an unusable body. A
  // body failure answers 400 with 10119114, and DecodeBody has logged the reason by then.
  auto body = DecodeBody<models::NodeActionOpts>(ctx, r, 400, 10119114);
  if (!body.ok()) return FailQuietly(body.err);
  return Reply(ctx, models::NewNodeCtrl(ctx).DoNodeAction(ids.value.cluster, ids.value.node, body.value), 202);
}

Answer IsolateNode(app::Context& ctx, const web::Request& r) {
  auto ids = nodePath(ctx, r, 10119130, 10119131, "Invalid Node ID provided.");
  if (!ids.ok()) return FailQuietly(ids.err);
  auto body = DecodeBody<models::ControllerNetConf>(ctx, r, 400, 10119127);
  if (!body.ok()) return FailQuietly(body.err);
  // The model is reached only with two parsed ids and a decoded ControllerNetConf; success answers
  // 202, as in NodeAction.
  return Reply(ctx, models::NewNodeCtrl(ctx).IsolateNode(ids.value.cluster, ids.value.node, body.value), 202);
}

Answer DeletePhysicalNode(app::Context& ctx, const web::Request& r) {
  auto ids = nodePath(ctx, r, 10119107, 10119108, "Provided Node ID is invalid.");
  if (!ids.ok()) return FailQuietly(ids.err);
  // A missing or empty "force" is false; anything but the usual spellings is refused.
  std::string force = r.Query("force");
  // This value stands for a missing or empty "force" and for the spellings in `no`; only a match
  // in `yes` changes it.
  bool forced = false;
  if (!force.empty()) {
    // Matching is exact and case-sensitive: "True" forces the deletion, while "tRUE" or "yes" is
    // in neither set and is refused with 10119111. The sets are static, so they are built on first
    // use and then shared by later requests.
    static const std::set<std::string> yes{"1", "t", "T", "TRUE", "true", "True"};
    static const std::set<std::string> no{"0", "f", "F", "FALSE", "false", "False"};
    if (yes.count(force)) {
      forced = true;
    } else if (!no.count(force)) {
      // FailQuietly logs nothing, so the rejected text has to be logged here or it would be lost.
      ctx.Log().Error("invalid force value: ", force);
      return FailQuietly(errors::Refuse(400, 10119111, "Invalid force field provided."));
    }
  }
  return Reply(ctx, models::NewNodeCtrl(ctx).DeletePhysicalNode(ids.value.cluster, ids.value.node, forced), 204);
}

}  // namespace handlers
