/*
 * Runs the checks shared by operations on one instance and then carries their calls to the
 * cluster's controller. CheckInstance fills an InstanceScope step by step and stops at the first
 * refusal; CallForInstance takes that scope and needs its instance and cluster to be filled. The
 * numeric codes come from the caller, so each operation reports its own codes with the shared
 * texts.
 */
#include "models/instance_checks.hpp"

#include "models/controller_call.hpp"
#include "models/permissions.hpp"
#include "utils/errors.hpp"

namespace models {

namespace {
utils::Error Refuse(int status, int64_t code, std::string msg) {
  return utils::NewError(code, std::move(msg)).WithStatus(status);
}
}  // namespace

base::Result<InstanceScope> CheckInstance(app::Context& ctx, uint32_t instanceID, std::optional<uint32_t> rgID,
                                          std::string_view role, const InstanceCheckCodes& codes) {
  auto& h = ctx.DB();
  InstanceScope s;
  auto [inst, err] = db::GetInstanceByID(h, instanceID);
  if (err) {
    ctx.Log().Error(err);
    return {{}, Refuse(404, codes.notFound, "Instance not found.")};
  }
  s.inst = std::move(inst);
  // Without a group the check is skipped. With one, an instance in group 4 asked for under group 7
  // is answered as not found, before the role is looked at.
  if (rgID && *rgID != s.inst.ResourceGroupID) {
    ctx.Log().Error("Instance ", s.inst.ID, " does not belong to RG ", *rgID);
    return {{}, Refuse(404, codes.otherGroup, "Instance not found in the given Resource Group.")};
  }
  uint32_t clusterID = s.inst.ClusterID;
  // The cluster comes either from the instance's row or from its group's row. In the first case
  // the group is not read and s.rg stays empty.
  if (!codes.byInstanceCluster) {
    auto [rg, rerr] = db::GetResourceGroup(h, s.inst.ResourceGroupID);
    if (rerr) {
      ctx.Log().Error(rerr);
      return {{}, Refuse(404, codes.groupMissing, "Resource Group not found.")};
    }
    s.rg = std::move(rg);
    clusterID = s.rg.ClusterID;
  }
  // The right is checked on the group stored with the instance, not on rgID, which may be absent.
  if (!HasPermissionAtRG(std::string(role), s.inst.ResourceGroupID)) {
    ctx.Log().Error("User with Role:", role, "does not have access on the RG");
    return {{}, Refuse(403, codes.noAccess, "You are not allowed to access the Resource Group and its resources.")};
  }
  auto [cl, cerr] = db::GetCluster(h, clusterID);
  // A row without a name counts as missing too; there is then no error to log.
  if (cerr || cl.Name.empty()) {
    if (cerr) ctx.Log().Error(cerr);
    return {{}, Refuse(404, codes.clusterMissing, "Cluster not found.")};
  }
  if (cl.Status != "enabled") {
    ctx.Log().Error("Instance's cluster is not enabled.");
    return {{}, Refuse(500, codes.notEnabled, "Cluster is not connected.")};
  }
  s.cluster = std::move(cl);
  return {std::move(s), {}};
}

std::string InstancePath(const db::Instance& inst, std::string_view rest) {
  return "api/instances/" + std::to_string(inst.QuenlorID) + std::string(rest);
}

base::Result<connection::Response> CallForInstance(app::Context& ctx, const InstanceScope& s, const InstanceCall& call) {
  // Ends with "port: " because the port is not added here.
  const std::string failureLog =
      std::string(call.failureLead) + std::to_string(s.inst.ID) + " on cluster using port: ";
  // A text no connector error has, so that the undecodable answer is told from a lost connection.
  static constexpr std::string_view kUndecodable = "\x01undecodable controller answer";
  auto [res, err] = SendToController(ctx, s.cluster,
                                     {.method = call.method,
                                      .path = call.path,
                                      .body = call.body,
                                      .failureLog = failureLog,
                                      .undecodable = kUndecodable,
                                      .passFieldErrors = call.passFieldErrors});
  if (!err) return {std::move(res), {}};
  // An error that already has a JSON form is passed on unchanged, so its own code and message
  // reach the caller.
  if (utils::AsJson(err)) return {{}, err};
  // The marker text was handed to SendToController above, so finding it here means an answer came
  // but could not be decoded.
  if (err.Text() == kUndecodable) {
    if (call.undecodableCode) return {{}, Refuse(500, call.undecodableCode, std::string(call.undecodable))};
    return {{}, base::Error(std::string(call.undecodable)).WithStatus(500)};
  }
  // What remains is treated as a lost connection: the cause goes to the log and the caller gets
  // the general text.
  ctx.Log().Error(err);
  return {{}, Refuse(500, call.noConnectionCode, "Cannot connect to Cluster.")};
}

}  // namespace models
