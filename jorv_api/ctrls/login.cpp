// POST /api/login and POST /api/logout.
#include "ctrls/registry.hpp"
#include "models/users.hpp"
#include "utils/cookie/cookie.hpp"
#include "utils/helpers.hpp"
#include "utils/http_helpers.hpp"
#include "utils/uxlog/uxlog.hpp"

namespace ctrls {

void Authenticate(web::Response& w, web::Request& r) {
  uxlog::RequestLog log = uxlog::NewRequestCtrl(r);
  std::string why;
  auto body = models::User::FromBody(r.body, &why);
  if (!body) {
    log.Error(why);
    utils::HttpError(w, 400, {utils::NewError(10106101, "Invalid Request data provided.")});
    return;
  }
  models::userCtrl ctrl = models::NewUserCtrl(log);
  auto [user, err] = ctrl.LoginTest(body->Username, body->Password, w, r);
  if (err) {
    log.Error(err);
    // The Set-Cookie of a refused login must not reach the client.
    w.headers.Del("Set-Cookie");
    utils::HttpError(w, 401, {utils::NewError(10106102, "Invalid credentials.")});
    return;
  }
  std::string out;
  try {
    out = user.ToJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    log.Error(e.what());
    w.headers.Del("Set-Cookie");
    utils::HttpError(w, 500, {utils::NewError(10106103, "Invalid Response data.")});
    return;
  }
  utils::WriteJSON(w, 200, out);
}

void Logout(web::Response& w, web::Request& r) {
  cookie::DeleteCookie(w, r);
  w.WriteHeader(200);
}

JORV_REGISTER_HANDLER(Authenticate);
JORV_REGISTER_HANDLER(Logout);

}  // namespace ctrls
