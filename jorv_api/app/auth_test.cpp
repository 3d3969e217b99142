/*
 * Runs the middlewares directly, with no router or server: a test builds a request, wraps a
 * recording handler in the middleware and compares the status, the body and what the handler saw
 * in the context. Credentials come from the functions that authentication's own lookup reads back
 * (OpenSession, SessionCookie, CreateJWT), so a case covers the round trip from login to check.
 * The Auth fixture must set the session key and the token secret before any credential is made.
 * The sessions and the maintenance switch outlive a single request, so the tests that change them
 * do so in a fixed order.
 */
#include "app/auth.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app/middlewares.hpp"
#include "app/sessions.hpp"
#include "confs/confs.hpp"
#include "app/mode.hpp"
#include "app/cookie.hpp"
#include "app/client.hpp"

namespace {

// What the wrapped handler found. `called` stays false when the middleware answered by itself,
// which tells a refusal from a pass independently of the status.
struct Seen {
  bool called = false;
  std::string user, role;
};

// The handler keeps the bare pointer, so `seen` must outlive it. A missing "User" is recorded as
// "", a missing "Role" as "<nil>".
web::Handler recorder(Seen* seen) {
  return [seen](web::Response& w, web::Request& r) {
    seen->called = true;
    seen->user = r.ctx.Text("User").value_or("");
    seen->role = app::GetUserRoleFromContext(r.ctx);
    w.WriteHeader(200);
  };
}

web::Request request(const std::string& method, const std::string& path) {
  web::Request r;
  r.method = method;
  r.path = path;
  r.target = path;
  return r;
}

// `id` must be a decimal number: loginSession converts it with std::stoul, which throws on
// anything else.
app::Client client(const std::string& name, const std::string& id, const std::string& role) {
  app::Client c;
  c.Username = name;
  c.UserID = id;
  c.RoleID = role;
  return c;
}

// The session a login of this client opens.
std::string loginSession(const app::Client& c) { return app::OpenSession(static_cast<uint32_t>(std::stoul(c.UserID))); }

// The cookie header a browser would send back after a login of this client.
std::string sessionCookie(const app::Client& c) {
  // A browser returns only the name=value pair, so the attributes from the first ';' on are cut
  // off.
  web::Request r;
  std::string set = app::SessionCookie(r, c, loginSession(c));
  return set.substr(0, set.find(';'));
}

// Takes the client by value because CreateJWT writes ExpiresAt into its argument. Each call opens
// a session of its own.
std::string bearer(app::Client c) { return "Bearer " + app::CreateJWT(c, loginSession(c)).value; }

class Auth : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app::InitSessionKey();
    // Without the secret CreateJWT returns an empty value and ParseBearerToken keeps no claims, so
    // the token cases would all end in 401.
    app::InitTokenSecret();
  }
  // Runs the request through authentication; returns the status.
  int run(web::Request& r, Seen* seen, std::string* body = nullptr) {
    web::Response w;
    app::JwtAuthentication(recorder(seen))(w, r);
    if (body) *body = w.Body();
    return w.Status();
  }
};

TEST_F(Auth, PublicRoutesPassWithoutContext) {
  for (auto [m, p] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/login"}, {"GET", "/api/white_label_logos"}, {"GET", "/api/white_label_logos/logo.png"}}) {
    Seen s;
    web::Request r = request(m, p);
    EXPECT_EQ(run(r, &s), 200) << m << " " << p;
    EXPECT_TRUE(s.called);
    EXPECT_EQ(s.role, "<nil>");
  }
  // Near misses of the public pairs: the right path with another method, or a logo path with a
  // second '/' after the file name, which isLogoPath refuses.
  for (auto [m, p] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/white_label_logos"}, {"GET", "/api/login"}, {"DELETE", "/api/white_label_logos/x"},
           {"GET", "/api/white_label_logos/x/y"}, {"POST", "/api/logout"}}) {
    Seen s;
    web::Request r = request(m, p);
    std::string body;
    EXPECT_EQ(run(r, &s, &body), 401) << m << " " << p;
    EXPECT_FALSE(s.called);
    // Cookie and token both fail here, and GetClient then returns the cookie's error, so the
    // token's own message does not show.
    EXPECT_EQ(body, R"({"code":10100001,"message":"No authorized user. Cookie expired or not exists, please, login again.","errors":[]})");
  }
}

TEST_F(Auth, CookieAndTokenCredentials) {
  // `user` is the expected "User" context value, name(id), and "" where the handler must not run.
  // The substr(7) calls drop "Bearer " to put another scheme before the same token. "scheme alone"
  // has no space and "three words" has two, while ParseBearerToken wants exactly one.
  struct Case {
    const char* name;
    std::string cookie, authorization, method;
    int status;
    std::string user;
  } cases[] = {
      {"cookie", sessionCookie(client("alice", "7", "admin")), "", "GET", 200, "alice(7)"},
      {"token", "", bearer(client("bob", "8", "ops")), "GET", 200, "bob(8)"},
      {"lower-case scheme", "", "bearer " + bearer(client("bob", "8", "ops")).substr(7), "GET", 200, "bob(8)"},
      {"cookie wins over token", sessionCookie(client("alice", "7", "admin")), bearer(client("bob", "8", "ops")),
       "GET", 200, "alice(7)"},
      {"token ignored on OPTIONS", "", bearer(client("bob", "8", "ops")), "OPTIONS", 401, ""},
      {"scheme alone", "", "Bearer", "GET", 401, ""},
      {"other scheme", "", "Basic " + bearer(client("bob", "8", "ops")).substr(7), "GET", 401, ""},
      {"three words", "", bearer(client("bob", "8", "ops")) + " x", "GET", 401, ""},
      {"tampered token", "", bearer(client("bob", "8", "ops")) + "x", "GET", 401, ""},
      {"tampered cookie", sessionCookie(client("alice", "7", "admin")) + "A", "", "GET", 401, ""},
      {"bad cookie, good token", "jorv2_session=garbage", bearer(client("bob", "8", "ops")), "GET", 200, "bob(8)"},
  };
  for (const auto& c : cases) {
    Seen s;
    web::Request r = request(c.method, "/api/users");
    // The foreign cookie in front makes sure that the session cookie is found among others.
    if (!c.cookie.empty()) r.headers.Set("Cookie", "other=1; " + c.cookie);
    if (!c.authorization.empty()) r.headers.Set("Authorization", c.authorization);
    EXPECT_EQ(run(r, &s), c.status) << c.name;
    EXPECT_EQ(s.user, c.user) << c.name;
  }
}

// Cookie and token are made from one session ID, so closing that session must end both, although
// neither text has changed.
TEST_F(Auth, AClosedSessionLetsNeitherItsCookieNorItsTokenIn) {
  app::Client carl = client("carl", "9", "ops");
  std::string sid = loginSession(carl);
  web::Request blank;
  std::string cookieHeader = app::SessionCookie(blank, carl, sid);
  std::string ck = cookieHeader.substr(0, cookieHeader.find(';'));
  app::Client forToken = carl;
  std::string token = "Bearer " + app::CreateJWT(forToken, sid).value;
  // Builds a new request on each call, because authentication writes the client and the claims
  // into the request's context.
  auto status = [&](bool withCookie) {
    Seen s;
    web::Request r = request("GET", "/api/users");
    if (withCookie) r.headers.Set("Cookie", ck);
    else r.headers.Set("Authorization", token);
    return run(r, &s);
  };
  // Both must pass first, otherwise the 401s after CloseSession would prove nothing.
  EXPECT_EQ(status(true), 200);
  EXPECT_EQ(status(false), 200);
  // Another user's session does not carry this user's credentials.
  std::string other = app::SessionCookie(blank, carl, loginSession(client("dora", "10", "ops")));
  // The cookie's client record names user 9 but its session was opened for user 10. The session is
  // looked up with the record's user ID, so the two must agree.
  Seen s;
  web::Request r = request("GET", "/api/users");
  r.headers.Set("Cookie", other.substr(0, other.find(';')));
  EXPECT_EQ(run(r, &s), 401);
  app::CloseSession(sid);
  EXPECT_EQ(status(true), 401);
  EXPECT_EQ(status(false), 401);
}

// The account has the role "admin" here and is still refused: the limit goes by the username and
// applies before any role check.
TEST_F(Auth, ServiceAccountMayOnlyAnnounceClusters) {
  std::string ck = sessionCookie(client(confs::Conf.QuenlorUsername, "2", "admin"));
  // Method and path are compared as a whole, so a longer path, a suffix or the same text further
  // inside a path does not pass.
  struct Case {
    const char* method;
    const char* path;
    int status;
  } cases[] = {{"POST", "/api/clusters", 200},
               {"GET", "/api/clusters", 401},
               {"POST", "/api/clusters/1/initialize", 401},
               {"POST", "/api/clustersX", 401},
               {"POST", "/api/x/api/clusters", 401}};
  for (const auto& c : cases) {
    Seen s;
    web::Request r = request(c.method, c.path);
    r.headers.Set("Cookie", ck);
    std::string body;
    EXPECT_EQ(run(r, &s, &body), c.status) << c.method << " " << c.path;
    // Same status and code as a missing login; only the message tells the two apart.
    if (c.status == 401) {
      EXPECT_EQ(body, R"({"code":10100001,"message":"User is not allowed to access resource.","errors":[]})");
    }
  }
}

// The role is put into the context by hand, so neither a session nor the keys of the Auth fixture
// are needed.
TEST(Secure, OnlyTheExactAdminRolePasses) {
  for (auto [role, status] : std::vector<std::pair<std::string, int>>{{"admin", 200}, {"Admin", 403}, {"ops", 403}, {"", 403}}) {
    Seen s;
    web::Request r = request("GET", "/api/users");
    r.ctx.Set("Role", role);
    web::Response w;
    app::Secure(recorder(&s))(w, r);
    EXPECT_EQ(w.Status(), status) << role;
    if (status == 403) {
      EXPECT_EQ(w.Body(), R"({"code":10100002,"message":"User role is not allowed to access resource.","errors":[]})");
    }
  }
  // An absent role reads as "<nil>", which is distinct from the stored empty role tested above.
  web::Request none = request("GET", "/api/users");
  EXPECT_EQ(app::GetUserRoleFromContext(none.ctx), "<nil>");
}

TEST(Maintenance, RefusesChangesButLoginAndTheSwitch) {
  // The mode is shared by the whole process. If it cannot be switched on, the cases below mean
  // nothing, hence ASSERT.
  ASSERT_TRUE(app::SetJORVModeMaintenance());
  // The method decides as well as the path: PATCH on the upload path is refused while HEAD on it
  // passes. The exemption of the login is exact, so a trailing '/' loses it.
  struct Case {
    const char* method;
    const char* path;
    int status;
  } cases[] = {{"POST", "/api/login", 200},          {"PUT", "/api/maintenance", 200},
               {"DELETE", "/api/maintenance", 200},  {"PUT", "/api/clusters/1/location", 503},
               {"GET", "/api/users", 200},           {"PATCH", "/api/recipes/templates/upload/x", 503},
               {"HEAD", "/api/recipes/templates/upload/x", 200}, {"OPTIONS", "/api/users", 200},
               {"POST", "/api/login/", 503}};
  for (const auto& c : cases) {
    Seen s;
    web::Request r = request(c.method, c.path);
    web::Response w;
    app::CheckMaintenanceMode(recorder(&s))(w, r);
    EXPECT_EQ(w.Status(), c.status) << c.method << " " << c.path;
    if (c.status == 503) {
      EXPECT_EQ(w.Body(), R"({"code":10104101,"message":"JORV in maintenance mode.","errors":[]})");
    }
  }
  // Later tests in this process need the mode off. The loop above uses EXPECT, so a failing case
  // does not keep the run from getting here.
  ASSERT_TRUE(app::UnSetJORVModeMaintenance());
  // The same PUT got 503 above; now it must reach the handler.
  Seen s;
  web::Request r = request("PUT", "/api/clusters/1/location");
  web::Response w;
  app::CheckMaintenanceMode(recorder(&s))(w, r);
  EXPECT_TRUE(s.called);
}

TEST(Recovery, FailureBecomes500WithoutItsReport) {
  web::Request r = request("GET", "/api/users");
  web::Response w;
  // The exception's text stands for internal detail: it must not appear in the body that the
  // client gets.
  app::Recovery([](web::Response&, web::Request&) { throw std::runtime_error("secret internals at 0xdead"); })(w, r);
  EXPECT_EQ(w.Status(), 500);
  EXPECT_EQ(w.Body().find("secret"), std::string::npos);
  EXPECT_EQ(w.Body().find("PANIC"), std::string::npos);
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
