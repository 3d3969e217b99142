// POST /api/login and POST /api/logout.
#include "handlers/handler.hpp"
#include "app/sessions.hpp"
#include "models/accounts/users.hpp"
#include "app/cookie.hpp"
#include "app/client.hpp"

#include <thread>

namespace handlers {

Answer Authenticate(app::Context& ctx, const web::Request& r) {
  auto body = DecodeBody<models::User>(ctx, r, 400, 10106101);
  if (!body.ok()) return FailQuietly(body.err);
  // Repeated failures for a name slow every further attempt on it; the wait holds a handler
  // thread (that pool grows behind waits), and only the password check runs on the CPU pool.
  std::this_thread::sleep_for(models::LoginDelay(body.value.Username));
  // Right after start the accounts the server makes itself may not exist yet: wait for them
  // rather than refuse the credentials they are about to accept.
  models::WaitForStartupAccounts(std::chrono::seconds(10));
  base::Result<models::Login> login;
  auto ctrl = models::NewUserCtrl(ctx);
  if (!web::RunCPU([&] { login = ctrl.LoginTest(body.value.Username, body.value.Password); })) {
    return FailQuietly(base::Error("The server is busy checking passwords; try again.").WithStatus(503));
  }
  if (login.err.Status() == 500) return Fail(ctx, login.err);
  if (login.err) {
    ctx.Log().Error(login.err);
    return FailQuietly(errors::Refuse(401, 10106102, "Invalid credentials."));
  }
  std::string out;
  try {
    out = nlohmann::ordered_json::parse(json::Dump(login.value.user))
              .dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    // A record that is no valid UTF-8 is not served, and no session is opened for it.
    ctx.Log().Error(e.what());
    return FailQuietly(errors::Refuse(500, 10106103, "Invalid Response data."));
  }
  return Answer::JSON(200, std::move(out))
      .With("Set-Cookie", app::SessionCookie(r, login.value.client, login.value.session));
}

Answer Logout(app::Context&, const web::Request& r) {
  // The login's cookie and its bearer token stop working now, not when they expire.
  app::CloseSession(app::SessionIDOf(r));
  return Answer::Status(200).With("Set-Cookie", app::ExpiredSessionCookie(r));
}

}  // namespace handlers
