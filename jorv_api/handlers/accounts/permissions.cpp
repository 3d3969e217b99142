// The permission routes under /api/permissions.
#include "handlers/handler.hpp"
#include "models/accounts/permissions.hpp"

namespace handlers {

Answer GetPermissions(app::Context& ctx, const web::Request&) {
  // The gate is a local, so it is held until Reply has built the answer; a narrower scope would
  // release it before the list is read.
  AnswerGate gate;
  return Reply(ctx, models::NewPermissionCtrl(ctx).GetPermissions(), 200);
}

Answer GetPermissionsPerRG(app::Context& ctx, const web::Request& r) {
  auto rg = PathID(ctx, r, "rg", 10111109, "Provided Resource Group ID is invalid.");
  if (!rg.ok()) return FailQuietly(rg.err);
  // Taken only after the ID has passed, so a bad request is refused without passing the gate.
  AnswerGate gate;
  return Reply(ctx, models::NewPermissionCtrl(ctx).GetPermissionsForRG(rg.value), 200);
}

Answer CreatePermissionForRole(app::Context& ctx, const web::Request& r) {
  // The group is checked before the role: when both IDs are bad, the answer carries 10111101, not
  // 10111102.
  auto rg = PathID(ctx, r, "rg", 10111101, "Provided Resource Group ID is invalid.");
  if (!rg.ok()) return FailQuietly(rg.err);
  auto rl = PathID(ctx, r, "rl", 10111102, "Invalid Role ID provided.");
  if (!rl.ok()) return FailQuietly(rl.err);
  return Reply(ctx, models::NewPermissionCtrl(ctx).AddPermission(rg.value, rl.value), 200);
}

Answer DeletePermissionForRole(app::Context& ctx, const web::Request& r) {
  auto rg = PathID(ctx, r, "rg", 10111106, "Provided Resource Group ID is invalid.");
  if (!rg.ok()) return FailQuietly(rg.err);
  auto rl = PathID(ctx, r, "rl", 10111107, "Invalid Role ID provided.");
  if (!rl.ok()) return FailQuietly(rl.err);
  // Success answers 204 here, where adding a permission answers 200.
  return Reply(ctx, models::NewPermissionCtrl(ctx).DeletePermission(rg.value, rl.value), 204);
}

Answer UpdatePermissionForRGs(app::Context& ctx, const web::Request& r) {
  // The path is checked before the body is decoded, so a bad role ID gives 10111115 even if the
  // body is malformed too. The role to change comes from the path and is passed apart from the
  // body.
  auto role = PathID(ctx, r, "role_id", 10111115, "Provided Role ID is invalid.");
  if (!role.ok()) return FailQuietly(role.err);
  auto body = DecodeBody<models::UpdateRolePermission>(ctx, r, 400, 10111114);
  if (!body.ok()) return FailQuietly(body.err);
  return Reply(ctx, models::NewPermissionCtrl(ctx).UpdatePermissionForRGs(role.value, body.value), 204);
}

}  // namespace handlers
