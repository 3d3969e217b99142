// The secure-domain routes.
#include "handlers/handler.hpp"
#include "models/appliance/domain.hpp"

namespace handlers {

// Reads, adds and removes secure-domain access through the controller made by
// models::NewDomainCtrl. Adding and removing decode their options first, so the controller is not
// reached with a body that failed to decode.
Answer GetSecureDomainAccess(app::Context& ctx, const web::Request&) {
  return Reply(ctx, models::NewDomainCtrl(ctx).GetSecureDomainAccess(), 200);
}

Answer AddSecureDomainAccess(app::Context& ctx, const web::Request& r) {
  auto body = DecodeBody<models::CreateSecureDomainAccessOpts>(ctx, r, 400, 10103109);
  if (!body.ok()) return FailQuietly(body.err);
  auto res = models::NewDomainCtrl(ctx).AddSecureDomainAccess(body.value);
  if (res.err) return FailQuietly(res.err);
  // The result is used only for its error; success is a bare 202 with no record in the answer.
  return Answer::Status(202);
}

Answer RemoveSecureDomainAccess(app::Context& ctx, const web::Request& r) {
  auto body = DecodeBody<models::RemoveSecureDomainAccessOpts>(ctx, r, 400, 10103110);
  if (!body.ok()) return FailQuietly(body.err);
  auto res = models::NewDomainCtrl(ctx).RemoveSecureDomainAccess(body.value);
  if (res.err) return Fail(ctx, res.err);
  return Answer::Status(202);
}

}  // namespace handlers
