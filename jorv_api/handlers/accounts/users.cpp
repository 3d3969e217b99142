// The user routes under /api/users and the available-user lists of a role.
#include <atomic>

#include "handlers/handler.hpp"
#include "models/accounts/users.hpp"

namespace handlers {

Answer CreateUser(app::Context& ctx, const web::Request& r) {
  auto body = DecodeBody<models::User>(ctx, r, 422, 10105101, false);
  if (!body.ok()) return FailQuietly(body.err);
  // A new user has no role and has not changed its credentials, whatever the body says.
  body.value.Role.clear();
  return Reply(ctx, models::NewUserCtrl(ctx).Create(body.value, false), 201);
}

Answer GetUsers(app::Context& ctx, const web::Request&) {
  // The list is written out as the rows are read, a bounded number of lists at a time.
  AnswerGate gate;
  // Sized like the last list, so that a long list is not copied over and over as it grows.
  static std::atomic<size_t> lastSize{0};
  std::string out;
  out.reserve(lastSize.load(std::memory_order_relaxed));
  out = "[";
  auto res = models::NewUserCtrl(ctx).EachUser([&](const models::UserView& u) {
    if (out.size() > 1) out += ',';
    json::Append(out, u);
  });
  if (res.err) return Fail(ctx, res.err);
  out += ']';
  lastSize.store(out.size() + out.size() / 16, std::memory_order_relaxed);
  return Answer::JSON(200, std::move(out));
}

Answer GetUser(app::Context& ctx, const web::Request& r) {
  auto id = PathID(ctx, r, "id", 10105119, "Invalid User ID provided.");
  if (!id.ok()) return FailQuietly(id.err);
  return Reply(ctx, models::NewUserCtrl(ctx).GetUser(id.value), 200);
}

Answer EditUser(app::Context& ctx, const web::Request& r) {
  auto c = LoggedClient(ctx);
  if (!c.ok()) return FailQuietly(c.err);
  auto id = PathID(ctx, r, "id", 10105118, "Invalid User ID provided.");
  if (!id.ok()) return FailQuietly(id.err);
  auto body = DecodeBody<models::UserEdit>(ctx, r, 400, 10105109);
  if (!body.ok()) return FailQuietly(body.err);
  return Reply(ctx, models::NewUserCtrl(ctx).Edit(body.value, id.value, c.value), 200);
}

Answer EditPassword(app::Context& ctx, const web::Request& r) {
  auto c = LoggedClient(ctx);
  if (!c.ok()) return FailQuietly(c.err);
  auto id = PathID(ctx, r, "id", 10150130, "Invalid User ID provided.");
  if (!id.ok()) return FailQuietly(id.err);
  auto body = DecodeBody<models::PasswordChangeOpts>(ctx, r, 400, 10150129);
  if (!body.ok()) return FailQuietly(body.err);
  return Reply(ctx, models::NewUserCtrl(ctx).EditPassword(id.value, c.value, body.value), 200);
}

Answer DeleteUser(app::Context& ctx, const web::Request& r) {
  auto id = PathID(ctx, r, "id", 10150120, "Invalid User ID provided.");
  if (!id.ok()) return FailQuietly(id.err);
  auto c = LoggedClient(ctx);
  if (!c.ok()) return FailQuietly(c.err);
  return Reply(ctx, models::NewUserCtrl(ctx).DeleteUser(id.value, c.value), 204);
}

namespace {

Answer availableUsers(app::Context& ctx, const web::Request& r, int64_t code, bool assign) {
  auto id = PathID(ctx, r, "id", code, "Invalid Role ID provided.");
  if (!id.ok()) return FailQuietly(id.err);
  auto c = LoggedClient(ctx);
  if (!c.ok()) return FailQuietly(c.err);
  auto ctrl = models::NewUserCtrl(ctx);
  AnswerGate gate;
  return Reply(ctx, assign ? ctrl.GetAvailableUsersForAssign(c.value, id.value)
                           : ctrl.GetAvailableUsersForDeAssign(c.value, id.value), 200);
}

}  // namespace

Answer GetAvailableUsersForAssignRole(app::Context& ctx, const web::Request& r) {
  return availableUsers(ctx, r, 10107129, true);
}

Answer GetAvailableUsersForDeassignRole(app::Context& ctx, const web::Request& r) {
  return availableUsers(ctx, r, 10107130, false);
}

}  // namespace handlers
