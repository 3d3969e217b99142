// The platform device routes: a cluster's devices, a group's devices, and their assignment to
// and release from a group.
#include "ctrls/handler.hpp"
#include "models/plt_devs.hpp"

namespace ctrls {

namespace {
// The text is shared by the group routes, so the error code passed with it is what tells them
// apart.
constexpr const char* kBadRG = "Provided Resource Group ID is invalid.";
}  // namespace

// Defined with the resource group routes.
base::Result<std::string> CallerRole(app::Context& ctx);

Answer GetClusterPLTDevs(app::Context& ctx, const web::Request& r) {
  auto cl = PathID(ctx, r, "cl_id", 10133101, "Provided Cluster ID is invalid.");
  if (!cl.ok()) return FailQuietly(cl.err);
  const std::string state = r.Query("state");
  // An empty state is accepted and handed on as it is. Otherwise the match is exact: "Reserved" is
  // refused with 400, and the rejected value appears in the log but not in the answer.
  if (!state.empty() && state != "reserved" && state != "available") {
    ctx.Log().Error("URL query is not acceptable. Expected 'reserved' or 'available'. We got ", state);
    return FailQuietly(Refusal(400, 10133102, "Invalid Request data provided."));
  }
  // The list is wrapped with a default-made error so that it fits Reply, which the other routes
  // feed with a result directly.
  base::Result<std::vector<models::PltDev>> res{models::PltDevCtrl(ctx).GetClusterPLTDevs(cl.value, state), {}};
  return Reply(ctx, res, 200);
}
JORV_REGISTER_HANDLER(GetClusterPLTDevs);

// The caller's role is settled first, so a failure there is answered before the group ID or the
// state is looked at. The role then goes to the controller with the query.
Answer GetResourceGroupPLTDevs(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx);
  if (!role.ok()) return FailQuietly(role.err);
  auto rg = PathID(ctx, r, "rg_id", 10133104, kBadRG);
  if (!rg.ok()) return FailQuietly(rg.err);
  const std::string state = r.Query("state");
  // The accepted words differ from those of the cluster route: "reserved" is valid there and
  // refused here.
  if (!state.empty() && state != "attached" && state != "detached") {
    ctx.Log().Error("URL query is not acceptable. Expected 'attached' or 'detached'. We got ", state);
    return FailQuietly(Refusal(400, 10133104, "Invalid Request data provided."));
  }
  return Reply(ctx, models::PltDevCtrl(ctx).GetRGPLTDevs(rg.value, state, role.value), 200);
}
JORV_REGISTER_HANDLER(GetResourceGroupPLTDevs);

// Role, group and device are checked in that order and the first failure ends the request, so with
// two bad IDs only 10133110 is reported.
Answer GetResourceGroupPLTDev(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx);
  if (!role.ok()) return FailQuietly(role.err);
  auto rg = PathID(ctx, r, "rg_id", 10133110, kBadRG);
  if (!rg.ok()) return FailQuietly(rg.err);
  auto dev = PathID(ctx, r, "dev_id", 10133111, "Invalid platform device ID provided.");
  if (!dev.ok()) return FailQuietly(dev.err);
  return Reply(ctx, models::PltDevCtrl(ctx).GetRGPLTDev(rg.value, dev.value, role.value), 200);
}
JORV_REGISTER_HANDLER(GetResourceGroupPLTDev);

Answer AddResourceGroupPLTDev(app::Context& ctx, const web::Request& r) {
  auto rg = PathID(ctx, r, "rg_id", 10133112, kBadRG);
  if (!rg.ok()) return FailQuietly(rg.err);
  auto dev = PathID(ctx, r, "dev_id", 10133113, "Invalid Platform device ID provided.");
  if (!dev.ok()) return FailQuietly(dev.err);
  // 204 is the HTTP status for success without content, while the reading routes pass 200.
  return Reply(ctx, models::PltDevCtrl(ctx).AddRGPLTDev(rg.value, dev.value), 204);
}
JORV_REGISTER_HANDLER(AddResourceGroupPLTDev);

// Takes the same two IDs in the same order as AddResourceGroupPLTDev, with separate codes, so a
// refusal can be traced to the release route.
Answer RemoveResourceGroupPLTDev(app::Context& ctx, const web::Request& r) {
  auto rg = PathID(ctx, r, "rg_id", 10133114, kBadRG);
  if (!rg.ok()) return FailQuietly(rg.err);
  auto dev = PathID(ctx, r, "dev_id", 10133115, "Invalid Platform device ID provided.");
  if (!dev.ok()) return FailQuietly(dev.err);
  return Reply(ctx, models::PltDevCtrl(ctx).RemoveRGPLTDev(rg.value, dev.value), 204);
}
JORV_REGISTER_HANDLER(RemoveResourceGroupPLTDev);

}  // namespace ctrls
