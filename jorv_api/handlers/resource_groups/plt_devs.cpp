// The platform device routes: a cluster's devices, a group's devices, and their assignment to
// and release from a group.
#include "handlers/handler.hpp"
#include "models/resource_groups/plt_devs.hpp"

namespace handlers {

namespace {
// Shared by the group routes and the scoped attach and detach routes; the code passed with it
// tells them apart.
constexpr const char* kBadRG = "Provided Resource Group ID is invalid.";
}  // namespace

Answer GetClusterPLTDevs(app::Context& ctx, const web::Request& r) {
  auto cl = PathID(ctx, r, "cl_id", 10133101, "Provided Cluster ID is invalid.");
  if (!cl.ok()) return FailQuietly(cl.err);
  const std::string state = r.Query("state");
  // An empty state is let through and passed on as it is. Otherwise the match is exact and
  // case-sensitive, so "Reserved" is refused. The refused text is written to the log, while the
  // answer carries only a general message.
  if (!state.empty() && state != "reserved" && state != "available") {
    ctx.Log().Error("URL query is not acceptable. Expected 'reserved' or 'available'. We got ", state);
    return FailQuietly(errors::Refuse(400, 10133102, "Invalid Request data provided."));
  }
  // The list comes without an error of its own, so an empty one is added for Reply.
  base::Result<std::vector<models::PltDev>> res{models::PltDevCtrl(ctx).GetClusterPLTDevs(cl.value, state), {}};
  return Reply(ctx, res, 200);
}

// Role, group ID and state are checked in that order. The accepted states are "attached" and
// "detached", unlike the cluster list's "reserved" and "available".
Answer GetResourceGroupPLTDevs(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx);
  if (!role.ok()) return FailQuietly(role.err);
  auto rg = PathID(ctx, r, "rg_id", 10133104, kBadRG);
  if (!rg.ok()) return FailQuietly(rg.err);
  const std::string state = r.Query("state");
  if (!state.empty() && state != "attached" && state != "detached") {
    ctx.Log().Error("URL query is not acceptable. Expected 'attached' or 'detached'. We got ", state);
    return FailQuietly(errors::Refuse(400, 10133104, "Invalid Request data provided."));
  }
  // The state goes before the role in this call, the reverse of GetRGPCIDevs in the resource group
  // routes.
  return Reply(ctx, models::PltDevCtrl(ctx).GetRGPLTDevs(rg.value, state, role.value), 200);
}

// The role is looked up before either ID is parsed, so a caller without one gets the role's error
// whatever the path holds.
Answer GetResourceGroupPLTDev(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx);
  if (!role.ok()) return FailQuietly(role.err);
  auto rg = PathID(ctx, r, "rg_id", 10133110, kBadRG);
  if (!rg.ok()) return FailQuietly(rg.err);
  auto dev = PathID(ctx, r, "dev_id", 10133111, "Invalid platform device ID provided.");
  if (!dev.ok()) return FailQuietly(dev.err);
  return Reply(ctx, models::PltDevCtrl(ctx).GetRGPLTDev(rg.value, dev.value, role.value), 200);
}

// Only the two IDs reach the controller, group first. Success answers 204.
Answer AddResourceGroupPLTDev(app::Context& ctx, const web::Request& r) {
  auto rg = PathID(ctx, r, "rg_id", 10133112, kBadRG);
  if (!rg.ok()) return FailQuietly(rg.err);
  auto dev = PathID(ctx, r, "dev_id", 10133113, "Invalid Platform device ID provided.");
  if (!dev.ok()) return FailQuietly(dev.err);
  return Reply(ctx, models::PltDevCtrl(ctx).AddRGPLTDev(rg.value, dev.value), 204);
}

Answer RemoveResourceGroupPLTDev(app::Context& ctx, const web::Request& r) {
  auto rg = PathID(ctx, r, "rg_id", 10133114, kBadRG);
  if (!rg.ok()) return FailQuietly(rg.err);
  auto dev = PathID(ctx, r, "dev_id", 10133115, "Invalid Platform device ID provided.");
  if (!dev.ok()) return FailQuietly(dev.err);
  return Reply(ctx, models::PltDevCtrl(ctx).RemoveRGPLTDev(rg.value, dev.value), 204);
}

namespace {

// The four attach and detach routes: role, body, then the path variables in order.
Answer ChangeInstanceDevices(app::Context& ctx, const web::Request& r, bool attach, bool scoped, int64_t bodyCode,
                             int64_t rgCode, int64_t instCode) {
  auto role = CallerRole(ctx);
  if (!role.ok()) return FailQuietly(role.err);
  // Only the scoped detach route logs the role; the other three skip this line.
  if (scoped && !attach) ctx.Log().Info("user has role:", role.value);
  auto body = DecodeBody<models::PLTDeviceOpts>(ctx, r, 400, bodyCode);
  if (!body.ok()) return FailQuietly(body.err);
  // Stays empty on routes without a group in the path, so the controller can tell "no group given"
  // from any group ID, 0 included.
  std::optional<uint32_t> rg;
  if (scoped) {
    auto id = PathID(ctx, r, "rg_id", rgCode, kBadRG);
    if (!id.ok()) return FailQuietly(id.err);
    rg = id.value;
  }
  auto inst = PathID(ctx, r, "instance_id", instCode, "Provided Instance ID is invalid.");
  if (!inst.ok()) return FailQuietly(inst.err);
  models::PltDevCtrl c(ctx);
  // Only the chosen call runs. Both branches of the conditional must convert to one common type,
  // so a change to the return type of one method may need the same change in the other.
  return Reply(ctx,
               attach ? c.AttachPLTDevicesToInstance(inst.value, rg, role.value, body.value)
                      : c.DetachPLTDevicesFromInstance(inst.value, rg, role.value, body.value),
               200);
}

}  // namespace

Answer AttachPLTDevicesToInstance(app::Context& ctx, const web::Request& r) {
  // The flags are attach, then scoped. With scoped false the group ID is not read, so the 0 in the
  // group code's place is never sent.
  return ChangeInstanceDevices(ctx, r, true, false, 10133124, 0, 10133126);
}

Answer DetachPLTDevicesFromInstance(app::Context& ctx, const web::Request& r) {
  return ChangeInstanceDevices(ctx, r, false, false, 10133126, 0, 10133128);
}

Answer AttachPLTDevicesToResourceGroupsInstance(app::Context& ctx, const web::Request& r) {
  // The codes follow the order of the checks: 10133124 for the body, 10133125 for the group,
  // 10133126 for the instance. A bad body therefore hides a bad group ID.
  return ChangeInstanceDevices(ctx, r, true, true, 10133124, 10133125, 10133126);
}

Answer DetachPLTDevicesFromResourceGroupsInstance(app::Context& ctx, const web::Request& r) {
  // Here attach is false and scoped true, the one combination that also logs the caller's role.
  return ChangeInstanceDevices(ctx, r, false, true, 10133126, 10133127, 10133128);
}

}  // namespace handlers
