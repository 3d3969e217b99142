/*
 * Decides whether an operation on an instance may go ahead and turns the controller's answer into
 * a result or a refusal. CheckInstance must succeed first, since CallForInstance takes the port
 * from the scope's cluster and the logged ID from its instance. Details of a failure go to the
 * log, while the caller gets a code and a status.
 */
#include "models/instance_ops/instance_checks.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "models/accounts/permissions.hpp"
#include "peer/controller_call.hpp"
#include "errors/errors.hpp"
#include "json/limits.hpp"

namespace models {

namespace {
}  // namespace

base::Result<InstanceScope> CheckInstance(app::Context& ctx, uint32_t instanceID, std::optional<uint32_t> rgID,
                                          std::string_view role, const InstanceCheckCodes& codes) {
  auto& h = ctx.DB();
  InstanceScope s;
  auto [inst, err] = db::GetInstanceByID(h, instanceID);
  if (err) {
    ctx.Log().Error(err);
    return {{}, errors::Refuse(404, codes.notFound, "Instance not found.")};
  }
  s.inst = std::move(inst);
  // Compared with the group in the instance's row, so naming another group gives 404 even to a
  // role that has rights on both.
  if (rgID && *rgID != s.inst.ResourceGroupID) {
    ctx.Log().Error("Instance ", s.inst.ID, " does not belong to RG ", *rgID);
    return {{}, errors::Refuse(404, codes.otherGroup, "Instance not found in the given Resource Group.")};
  }
  uint32_t clusterID = s.inst.ClusterID;
  // When the group is read, its ClusterID replaces the instance's own for the cluster lookup
  // below.
  if (!codes.byInstanceCluster) {
    auto [rg, rerr] = db::GetResourceGroup(h, s.inst.ResourceGroupID);
    if (rerr) {
      ctx.Log().Error(rerr);
      return {{}, errors::Refuse(404, codes.groupMissing, "Resource Group not found.")};
    }
    s.rg = std::move(rg);
    clusterID = s.rg.ClusterID;
  }
  // Uses the instance's own group, so the right is checked even when no rgID was given. It comes
  // before the cluster checks, so a caller without access learns nothing of the cluster's state.
  if (!HasPermissionAtRG(std::string(role), s.inst.ResourceGroupID)) {
    ctx.Log().Error("User with Role:", role, "does not have access on the RG");
    return {{}, errors::Refuse(403, codes.noAccess, "You are not allowed to access the Resource Group and its resources.")};
  }
  auto [cl, cerr] = db::GetCluster(h, clusterID);
  // A nameless row is refused like a failed read, but only the latter has an error to log.
  if (cerr || cl.Name.empty()) {
    if (cerr) ctx.Log().Error(cerr);
    return {{}, errors::Refuse(404, codes.clusterMissing, "Cluster not found.")};
  }
  if (cl.State() != db::ClusterStatus::Enabled) {
    ctx.Log().Error("Instance's cluster is not enabled.");
    return {{}, errors::Refuse(500, codes.notEnabled, "Cluster is not connected.")};
  }
  s.cluster = std::move(cl);
  return {std::move(s), {}};
}

std::string InstancePath(const db::Instance& inst, std::string_view rest) {
  // Uses the controller's ID, not the database ID: for QuenlorID 12 and "/resize" the path is
  // "api/instances/12/resize".
  return "api/instances/" + std::to_string(inst.QuenlorID) + std::string(rest);
}

namespace {

// {} and the like: a JSON object naming no code, message or field errors. Controllers answer
// it for refusals they give no reason for; it is an error record with nothing in it.
bool BareObject(std::string_view body) {
  auto j = json::Parse(body);
  // True for {} and also for {"detail":"x"}, as neither holds one of the three keys; {"code":5} is
  // not bare, and neither is an array.
  return j.is_object() && !j.contains("code") && !j.contains("message") && !j.contains("errors");
}

}  // namespace

base::Result<peer::Response> CallForInstance(app::Context& ctx, const InstanceScope& s, const InstanceCall& call) {
  const uint32_t port = s.cluster.Port;
  auto& conn = ctx.Controller();
  auto request = conn.HttpRequestRetry(call.method, call.path, port, call.body);
  auto [res, err] = conn.GetResponseRetry(request, port);
  // A missing response without an error is handled like a lost connection, which also makes the
  // dereferences below valid.
  if (err || !res) {
    ctx.Log().Error("Failed to connect with Quenlor on port:", port);
    ctx.Log().Error(err ? err : base::Error("no answer from the cluster controller"));
    return {{}, errors::Refuse(500, call.noConnectionCode, "Cannot connect to Cluster.")};
  }
  if (res->OK()) return {std::move(*res), {}};
  auto e = errors::ErrorJson::FromJson(res->Body);
  // Gives a bare object an empty record, so it follows the refusal path with 422 and not the
  // undecodable one with 500.
  if (!e && BareObject(res->Body)) e = errors::ErrorJson{};
  // A stand-by copy for the log line, so that it can be written even when nothing was decoded.
  const errors::ErrorJson shown = e ? *e : errors::ErrorJson{};
  ctx.Log().Error(call.failureLead, s.inst.ID, " on cluster using port: ", port, " http status", res->StatusCode,
                  " error code ", shown.ErrorCode, ", error message: ", shown.Message, ", errors: ",
                  peer::FieldErrorsText(shown.Errors));
  ctx.Log().Error("Raw quenlor error: ", res->Body);
  // From here on e must hold a value; this branch returns for every answer that has none.
  if (!e) {
    if (call.undecodableCode) return {{}, errors::Refuse(500, call.undecodableCode, std::string(call.undecodable))};
    return {{}, base::Error(std::string(call.undecodable)).WithStatus(500)};
  }
  std::vector<errors::FieldError> fields;
  if (call.passFieldErrors) fields = e->Errors;
  // The offset keeps the controller's codes apart from the server's own: code 5 becomes 11000005,
  // and an empty record gives 11000000.
  return {{}, errors::NewError(std::move(fields), e->ErrorCode + peer::kQuenlorErrorCodeOffset,
                              base::Error(e->Message))
                  .WithStatus(422)};
}

}  // namespace models
