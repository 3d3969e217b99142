// The routes of scheduled snapshots: list, one, creation and deletion.
#include "handlers/handler.hpp"
#include "models/backups/scheduled_snapshots.hpp"

namespace handlers {

namespace {
// Lists, fetches, creates and deletes scheduled snapshots through the controller made by
// models::NewSchedSnapCtrl. The handlers get the caller's role first and pass it to the controller
// calls, then read the ID or the body. The message here is shared by the two routes that take an
// ID, and their codes tell them apart.
constexpr const char* kBadID = "Invalid Scheduled Snapshot ID provided.";
}

Answer GetScheduledSnapshots(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx);
  if (!role.ok()) return Fail(ctx, role.err);
  return Reply(ctx, models::NewSchedSnapCtrl(ctx).GetAll(role.value),
               200);
}

Answer GetScheduledSnapshot(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx);
  if (!role.ok()) return Fail(ctx, role.err);
  auto id = PathID(ctx, r, "schedsnap_id", 10112101, kBadID);
  if (!id.ok()) return Fail(ctx, id.err);
  return Reply(ctx, models::NewSchedSnapCtrl(ctx).Get(id.value, role.value), 200);
}

Answer CreateScheduledSnapshot(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx);
  if (!role.ok()) return Fail(ctx, role.err);
  ctx.Log().Info("user has role:", role.value);
  auto body = DecodeBody<models::ScheduledSnapshotOpts>(ctx, r, 400, 10112103);
  if (!body.ok()) return Fail(ctx, body.err);
  auto res = models::NewSchedSnapCtrl(ctx).Create(role.value, body.value);
  // Errors leave here, so the Reply below only ever sees a created record and its 201.
  if (res.err) return FailQuietly(res.err);
  return Reply(ctx, res, 201);
}

Answer DeleteScheduledSnapshot(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx);
  if (!role.ok()) return Fail(ctx, role.err);
  auto id = PathID(ctx, r, "schedsnap_id", 10112108, kBadID);
  if (!id.ok()) return Fail(ctx, id.err);
  auto ctrl = models::NewSchedSnapCtrl(ctx);
  // Fetches the record with the caller's role before deleting it. If that fails, its error is the
  // answer and Delete is not called, so a snapshot the role cannot fetch cannot be deleted through
  // this route.
  auto found = ctrl.Get(id.value, role.value);
  if (found.err) return Fail(ctx, found.err);
  // The ID is taken from the record just found, not from the path again.
  return Reply(ctx, ctrl.Delete(found.value.ID, role.value), 204);
}

}  // namespace handlers
