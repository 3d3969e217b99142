#include "app/auth.hpp"

#include <exception>

#include "app/sessions.hpp"
#include "app/root.hpp"
#include "confs/confs.hpp"
#include "db/db.hpp"
#include "app/client.hpp"
#include "app/http_helpers.hpp"
#include "app/middlewares.hpp"
#include "log/uxlog.hpp"
#include "db/accounts/role.hpp"

namespace app {

namespace {

// The public routes: the login, and the white-label logo list and logo files. The request has
// already matched a route, so these tests name the routes themselves rather than prefixes.
bool isLogoPath(std::string_view p) {
  constexpr std::string_view kList = "/api/white_label_logos";
  if (p == kList) return true;
  if (p.size() <= kList.size() + 1 || p.substr(0, kList.size() + 1) != "/api/white_label_logos/") {
    return false;
  }
  return p.find('/', kList.size() + 1) == std::string_view::npos;
}

// Answers 401 with the error body of `message`. Requests without a session come in floods
// with the same few messages, so each thread keeps the body of the last one it wrote.
void unauthorized(web::Response& w, const std::string& message) {
  thread_local std::string lastMessage, lastBody;
  if (lastBody.empty() || message != lastMessage) {
    lastBody = errors::ErrorBody({errors::NewError(10100001, message)});
    lastMessage = message;
  }
  w.WriteHeader(401);
  w.Write(lastBody);
}

}  // namespace

bool IsPublicRequest(const web::Request& r) {
  if (r.method == "POST" && r.path == "/api/login") return true;
  if (r.method == "GET" && isLogoPath(r.path)) return true;
  return false;
}

web::Handler JwtAuthentication(web::Handler next) {
  return [next = std::move(next)](web::Response& w, web::Request& r) {
    // The request's identity is the server's to give: what a client sends under these names
    // must reach no log line and no handler.
    for (const char* h : kIdentityHeaders) r.headers.Del(h);
    if (IsPublicRequest(r)) {
      next(w, r);
      return;
    }
    bool passed = false;
    try {
      if (r.method != "OPTIONS") app::ParseBearerToken(r);
      auto [client, err] = app::GetClient(r);
      if (err) {
        unauthorized(w, err.Text());
        return;
      }
      if (client.Username == RootConf().QuenlorUsername &&
          !(r.method == "POST" && r.path == "/api/clusters")) {
        unauthorized(w, "User is not allowed to access resource.");
        return;
      }
      r.ctx.Set("User", client.Username + "(" + client.UserID + ")");
      r.ctx.Set(kClientContextKey, client);
      r.ctx.Set("Role", client.RoleID);
      passed = true;
    } catch (const std::exception& e) {
      // Authentication runs outside the recovery middleware: a failure here must still end
      // in an answer, never in the loss of the process.
      uxlog::Error("Authentication failed: ", e.what());
      if (!w.StatusWritten()) app::HttpError(w, 500, {base::Error("Internal Server Error")});
      return;
    }
    if (passed) next(w, r);
  };
}

namespace {

// The context key that says the account was read for this request already.
constexpr const char* kAccountChecked = "account_checked";

// CheckAccount's check: false when it answered (401, or 500 with the database's error).
bool accountStands(web::Response& w, web::Request& r) {
  if (r.ctx.Has(kAccountChecked)) return true;
  const app::Client* c = r.ctx.Get<app::Client>(kClientContextKey);
  if (!c) return true;  // a public request
  auto uid = app::ClientUserID(*c);
  if (!uid) {
    unauthorized(w, "No authorized user. Cookie expired or not exists, please, login again.");
    return false;
  }
  auto [account, err] = CurrentAccount(RootDB(), *uid);
  if (err) {
    uxlog::NewRequestLogFor(r).Error(err);
    app::HttpError(w, 500, {err});
    return false;
  }
  if (!account.exists || account.username != c->Username) {
    unauthorized(w, "No authorized user. Cookie expired or not exists, please, login again.");
    return false;
  }
  if (account.role != c->RoleID) {
    // The role the account has now is the one that counts, not the one it had at login.
    app::Client now = *c;
    now.RoleID = account.role;
    r.ctx.Set("Role", account.role);
    r.ctx.Set(kClientContextKey, std::move(now));
  }
  r.ctx.Set(kAccountChecked, true);
  return true;
}

}  // namespace

web::Handler CheckAccount(web::Handler next) {
  return [next = std::move(next)](web::Response& w, web::Request& r) {
    if (accountStands(w, r)) next(w, r);
  };
}

namespace {
bool refusedAsNonAdmin(web::Response& w, const web::Request& r) {
  if (db::IsAdminRole(GetUserRoleFromContext(r.ctx))) return false;
  app::HttpError(w, 403, {errors::NewError(10100002, "User role is not allowed to access resource.")});
  return true;
}
}  // namespace

web::Handler Secure(web::Handler next) {
  return [next = std::move(next)](web::Response& w, web::Request& r) {
    if (!refusedAsNonAdmin(w, r)) next(w, r);
  };
}

void RefuseNonAdmin(web::Response& w, web::Request& r) {
  // In maintenance the chain's own refusal (503) comes first, as it does for every caller.
  if (RefusedInMaintenance(r)) return;
  web::Response answer;
  answer.headers.Set("Connection", "close");
  answer.headers.Set("Content-Type", "application/json");
  if (accountStands(answer, r) && !refusedAsNonAdmin(answer, r)) return;
  w = std::move(answer);
}

std::string GetUserRoleFromContext(const web::Context& ctx) {
  auto v = ctx.Text("Role");
  return v ? *v : "<nil>";
}

}  // namespace app
