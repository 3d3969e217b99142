// The routes of moves of a VM to another cluster and of their records.
#include "handlers/handler.hpp"
#include "models/backups/moves.hpp"

namespace handlers {

namespace {

// Starts moves of a VM to another cluster and reads or deletes their records. The handlers begin
// with this helper, which logs the role only when the lookup succeeded, as there is no valid value
// otherwise. They then parse the path, build an instance controller and pass it to a free function
// of the models together with the role. The first failing step ends the request, so no move is
// started or deleted on partly checked input.
base::Result<std::string> Role(app::Context& ctx) {
  auto role = CallerRole(ctx);
  if (role.ok()) ctx.Log().Info("user has role:", role.value);
  return role;
}

// Checks role, group, instance ID and body in that order; with a bad ID and a bad body the answer
// is 10109159, not 10109160. The group is read only if withGroup is set, since the other route has
// none in its path.
Answer Move(app::Context& ctx, const web::Request& r, bool withGroup) {
  auto role = Role(ctx);
  if (!role.ok()) return FailQuietly(role.err);
  // Left empty when the route has no group, so the model can tell the two routes apart.
  std::optional<uint32_t> rgID;
  if (withGroup) {
    auto rg = PathID(ctx, r, "rg", 10109158, "Provided Resource Group ID is invalid.");
    if (!rg.ok()) return FailQuietly(rg.err);
    rgID = rg.value;
  }
  auto id = PathID(ctx, r, "id", 10109159, "Provided Instance ID is invalid.");
  if (!id.ok()) return FailQuietly(id.err);
  auto body = DecodeBody<models::MoveInstanceOpts>(ctx, r, 400, 10109160);
  if (!body.ok()) return FailQuietly(body.err);
  auto ic = models::NewInstanceCtrl(ctx);
  return Reply(ctx, models::MoveInstanceToCluster(ic, id.value, rgID, body.value, role.value), 202);
}

}  // namespace

Answer MoveResourceGroupsInstanceToCluster(app::Context& ctx, const web::Request& r) { return Move(ctx, r, true); }

Answer MoveInstanceToCluster(app::Context& ctx, const web::Request& r) { return Move(ctx, r, false); }

Answer GetInstanceMoves(app::Context& ctx, const web::Request& r) {
  auto role = Role(ctx);
  if (!role.ok()) return FailQuietly(role.err);
  auto rg = PathID(ctx, r, "rg", 10109186, "Provided Resource Group ID is invalid.");
  if (!rg.ok()) return FailQuietly(rg.err);
  auto ic = models::NewInstanceCtrl(ctx);
  return Reply(ctx, models::GetInstancesMoveStatus(ic, rg.value, role.value), 200);
}

Answer GetInstanceMove(app::Context& ctx, const web::Request& r) {
  auto role = Role(ctx);
  if (!role.ok()) return FailQuietly(role.err);
  auto id = PathID(ctx, r, "id", 10109159, "Invalid Move Operation ID provided.");
  if (!id.ok()) return FailQuietly(id.err);
  auto rg = PathID(ctx, r, "rg", 10109186, "Invalid Move ID provided.");
  if (!rg.ok()) return FailQuietly(rg.err);
  auto ic = models::NewInstanceCtrl(ctx);
  // The move ID comes before the group here, while DeleteInstanceMove takes the group first and
  // the ID last. Both are plain numbers, so swapping them would compile without complaint.
  return Reply(ctx, models::GetInstanceMoveStatus(ic, id.value, rg.value, role.value), 200);
}

Answer DeleteInstanceMove(app::Context& ctx, const web::Request& r) {
  auto role = Role(ctx);
  if (!role.ok()) return FailQuietly(role.err);
  // The group is read before the ID, the reverse of GetInstanceMove, so a request bad in both is
  // refused for its group.
  auto rg = PathID(ctx, r, "rg", 10109189, "Provided Resource Group ID is invalid.");
  if (!rg.ok()) return FailQuietly(rg.err);
  auto id = PathID(ctx, r, "id", 10109190, "Provided Instance ID is invalid.");
  if (!id.ok()) return FailQuietly(id.err);
  auto ic = models::NewInstanceCtrl(ctx);
  return Reply(ctx, models::DeleteInstanceMove(ic, rg.value, role.value, id.value), 200);
}

}  // namespace handlers
