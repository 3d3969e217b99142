// The white-label logo routes: list and fetch (public), store and delete (administrators).
#include "handlers/handler.hpp"
#include "models/appliance/white_labels.hpp"

namespace handlers {

namespace {
// Serves white-label logos by name through the controller made by models::NewWhiteLabelCtrl.
// Fetching and deleting take the name from the path through this helper, which refuses a missing
// and an empty name alike, under the caller's code. Storing takes the name from the body instead
// and checks it there before the controller is called.
base::Result<std::string> logoName(const web::Request& r, int64_t code) {
  auto v = r.Var("name");
  if (!v || v->empty()) return {{}, errors::Refuse(400, code, "Invalid White Label name provided.")};
  return {*v, {}};
}
}  // namespace

Answer GetWhiteLabels(app::Context& ctx, const web::Request&) {
  return Reply(ctx, models::NewWhiteLabelCtrl(ctx).GetWhiteLabels(), 200);
}

Answer GetWhiteLabel(app::Context& ctx, const web::Request& r) {
  auto name = logoName(r, 10129107);
  if (!name.ok()) return Fail(ctx, name.err);
  return Reply(ctx, models::NewWhiteLabelCtrl(ctx).GetWhiteLabel(name.value), 200);
}

Answer CreateWhiteLabel(app::Context& ctx, const web::Request& r) {
  auto body = DecodeBody<models::WhiteLabel>(ctx, r, 400, 10129102);
  if (!body.ok()) return FailQuietly(body.err);
  // Tested before ValidLogoName so that an empty name gets a message of its own rather than the
  // general one.
  if (body.value.Name.empty()) {
    ctx.Log().Error("White label name is empty.");
    return FailQuietly(base::Error("White label name field provided should not be empty.").WithStatus(500));
  }
  // A name that fails this check gets code 10129102, the same as a body that does not decode, and
  // nothing is stored.
  if (!models::ValidLogoName(body.value.Name)) {
    return Fail(ctx, errors::Refuse(400, 10129102, "Invalid Request data provided."));
  }
  return Reply(ctx, models::NewWhiteLabelCtrl(ctx).CreateWhiteLabel(body.value), 200);
}

Answer DeleteWhiteLabel(app::Context& ctx, const web::Request& r) {
  auto name = logoName(r, 10129108);
  if (!name.ok()) return Fail(ctx, name.err);
  return Reply(ctx, models::NewWhiteLabelCtrl(ctx).DeleteWhiteLabel(name.value), 204);
}

}  // namespace handlers
