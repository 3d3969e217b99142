// POST /api/login and POST /api/logout.
#include "ctrls/handler.hpp"
#include "models/users.hpp"
#include "utils/cookie/cookie.hpp"

namespace ctrls {

Answer Authenticate(app::Context& ctx, const web::Request& r) {
  auto body = DecodeBody<models::User>(ctx, r, 400, 10106101);
  if (!body.ok()) return FailQuietly(body.err);
  auto login = models::NewUserCtrl(ctx).LoginTest(body.value.Username, body.value.Password);
  if (login.err) {
    ctx.Log().Error(login.err);
    return FailQuietly(Refusal(401, 10106102, "Invalid credentials."));
  }
  std::string out;
  try {
    out = nlohmann::ordered_json::parse(jsonfields::Dump(login.value.user))
              .dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    // A record that is no valid UTF-8 is not served, and no session is opened for it.
    ctx.Log().Error(e.what());
    return FailQuietly(Refusal(500, 10106103, "Invalid Response data."));
  }
  return Answer::JSON(200, std::move(out)).With("Set-Cookie", cookie::SessionCookie(r, login.value.client));
}

Answer Logout(app::Context&, const web::Request& r) {
  return Answer::Status(200).With("Set-Cookie", cookie::ExpiredSessionCookie(r));
}

// The login checks the password with bcrypt.
JORV_REGISTER_HANDLER(Authenticate, {.cpu_heavy = true});
JORV_REGISTER_HANDLER(Logout);

}  // namespace ctrls
