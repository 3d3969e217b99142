// The role routes under /api/roles.
#include "handlers/handler.hpp"
#include "models/accounts/roles.hpp"

namespace handlers {

Answer CreateRole(app::Context& ctx, const web::Request& r) {
  // A body that cannot be decoded is refused with 400 and this code before any controller is made.
  auto body = DecodeBody<models::Role>(ctx, r, 400, 10107101);
  if (!body.ok()) return FailQuietly(body.err);
  return Reply(ctx, models::NewRoleCtrl(ctx).Create(body.value), 201);
}

Answer GetRoles(app::Context& ctx, const web::Request&) {
  // Held while the whole list is read and turned into the answer.
  AnswerGate gate;
  return Reply(ctx, models::NewRoleCtrl(ctx).GetRoles(), 200);
}

Answer GetRole(app::Context& ctx, const web::Request& r) {
  auto id = PathID(ctx, r, "id", 10107114, "Invalid Role ID provided.");
  if (!id.ok()) return FailQuietly(id.err);
  return Reply(ctx, models::NewRoleCtrl(ctx).GetRole(id.value), 200);
}

Answer DeleteRole(app::Context& ctx, const web::Request& r) {
  auto id = PathID(ctx, r, "id", 10107115, "Invalid Role ID provided.");
  if (!id.ok()) return FailQuietly(id.err);
  return Reply(ctx, models::NewRoleCtrl(ctx).DeleteRole(id.value), 200);
}

namespace {

// Both IDs of an assignment route and the caller: then the operation's answer.
template <class Op>
Answer assignment(app::Context& ctx, const web::Request& r, int64_t roleCode, int64_t userCode, Op op) {
  // The checks run in the order role, user, caller, and the first failure is the answer. With both
  // IDs bad, the caller sees only the role's code.
  auto role = PathID(ctx, r, "id", roleCode, "Invalid Role ID provided.");
  if (!role.ok()) return FailQuietly(role.err);
  auto user = PathID(ctx, r, "user_id", userCode, "Invalid User ID provided.");
  if (!user.ok()) return FailQuietly(user.err);
  // The operation needs to know who makes the change, so without a logged client nothing is
  // assigned or removed.
  auto c = LoggedClient(ctx);
  if (!c.ok()) return FailQuietly(c.err);
  models::roleCtrl ctrl = models::NewRoleCtrl(ctx);
  // `op` is a pointer to a controller method, called with the caller first, then the role, then
  // the user. If user 1 gives role 5 to user 9, the call is op(1, 5, 9); swapped arguments would
  // act on the wrong records.
  return Reply(ctx, (ctrl.*op)(c.value.UserID, role.value, user.value), 200);
}

}  // namespace

Answer AssignRole(app::Context& ctx, const web::Request& r) {
  // The first code is for a bad role ID, the second for a bad user ID.
  return assignment(ctx, r, 10107117, 10107118, &models::roleCtrl::AssignRole);
}

Answer DeAssignRole(app::Context& ctx, const web::Request& r) {
  return assignment(ctx, r, 10107121, 10107122, &models::roleCtrl::DeAssignRole);
}

Answer EnableRole(app::Context& ctx, const web::Request& r) {
  // The message is the same as in the other role routes, so only the code tells a client which
  // route refused the ID.
  auto id = PathID(ctx, r, "id", 10107125, "Invalid Role ID provided.");
  if (!id.ok()) return FailQuietly(id.err);
  return Reply(ctx, models::NewRoleCtrl(ctx).EnableRole(id.value), 200);
}

Answer DisableRole(app::Context& ctx, const web::Request& r) {
  auto id = PathID(ctx, r, "id", 10107126, "Invalid Role ID provided.");
  if (!id.ok()) return FailQuietly(id.err);
  return Reply(ctx, models::NewRoleCtrl(ctx).DisableRole(id.value), 200);
}

}  // namespace handlers
