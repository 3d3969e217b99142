/*
 * Exercises the router and the request, response and header types in memory, with no server or
 * socket. Req builds a request from a method and a target, Named makes handlers whose body tells
 * which route ran and with which variables, and Serve passes a request through a router and
 * collects the answer. The routing tables compare such answers with expected ones, while other
 * tests call Peek to see what the router decides before a handler runs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "failure/failure.hpp"
#include "web/web.hpp"

namespace {

// Splits the target at the first '?'. The path is taken as it stands, without percent-decoding, so
// the tests control exactly what the router sees.
web::Request Req(std::string method, std::string target) {
  web::Request r;
  r.method = std::move(method);
  r.target = target;
  size_t q = target.find('?');
  // Without a '?', q is npos and substr returns the whole target.
  r.path = target.substr(0, q);
  r.raw_query = q == std::string::npos ? "" : target.substr(q + 1);
  return r;
}

// Writes the name followed by each variable as " key=value", so PUT /api/instances/7/start answers
// "Action id=7 action=start".
web::Handler Named(std::string name) {
  return [name](web::Response& w, web::Request& r) {
    std::string out = name;
    for (const auto& [k, v] : r.Vars()) out += " " + k + "=" + v;
    w.Write(out);
  };
}

struct Answer {
  int status;
  std::string body;
  std::string location;
};

Answer Serve(const web::Router& root, const std::string& method, const std::string& target) {
  web::Response w;
  auto r = Req(method, target);
  root.Serve(w, r);
  return {w.Status(), w.Body(), w.headers.Get("Location")};
}

// A trailing slash survives cleaning ("/a//" gives "/a/"), but a final dot segment leaves none
// ("/a/." gives "/a"), and ".." at the root stays at the root.
TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},           {"/", "/"},           {"//", "/"},
      {"/api//clusters", "/api/clusters"},       {"/api/./clusters", "/api/clusters"},
      {"/api/x/../clusters", "/api/clusters"},   {"/api/clusters/", "/api/clusters/"},
      {"/../a", "/a"},     {"/a/b/..", "/a"},    {"/a//", "/a/"},
      {"/.", "/"},         {"/a/.", "/a"},       {"a/b", "/a/b"},
      {"/api/clusters", "/api/clusters"},        {"/.a/..b/c.", "/.a/..b/c."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(web::CleanPath(c.in), c.out) << c.in;
    // The quick test agrees with the cleaning itself.
    EXPECT_EQ(web::IsCleanPath(c.in), std::string(c.out) == c.in) << c.in;
  }
}

class RouterTest : public ::testing::Test {
 protected:
  // Order matters: host_info comes before {id}, which would otherwise capture it. Two sub-routers
  // share the prefix "/api"; a lookup that finds no full match in the first goes on to the second.
  void SetUp() override {
    // The sub-router is held by pointer inside root_, so api_ stays valid while more routes are
    // added.
    api_ = &root_.PathPrefix("/api");
    api_->Handle("GET", "/clusters/host_info", Named("HostInfo"));
    api_->Handle("GET", "/clusters/{id}", Named("GetCluster"));
    // Registered in lower case on purpose: Handle upper-cases a route's method, so a DELETE
    // request matches. A request's own method is not folded, so "delete" gets 405.
    api_->Handle("delete", "/instances/{instance_id}/interfaces/{interface_id}", Named("RemoveIface"));
    api_->Handle("PUT", "/instances/{id}/{action}", Named("Action"));
    api_->Handle("POST", "/recipes/templates/{id}", Named("CreateRecipe"));
    api_->Handle("GET", "/recipes/templates/{id}/resources", Named("GetResources"));
    // More segments than a lookup holds in place.
    api_->Handle("GET", "/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/{p}/q/{r}", Named("Deep"));
    auto& up = root_.PathPrefix("/api");
    // The prefix ends in a slash, so ".../upload" without one misses the mount and falls to the
    // {id} route. The limit is an arbitrary value that Peek must hand back.
    up.Mount("/recipes/templates/upload/", Named("Upload"), 1234);
    auto& ws = root_.PathPrefix("/ws");
    ws.HandleAny("/instances/{instance_id}/vnc", Named("VNC"));
  }
  web::Router root_;
  web::Router* api_ = nullptr;
};

// "/api/clusters/" ends in an empty segment, which no variable accepts, hence 404. PATCH on
// "/api/clusters/7" fits a route's path but not its method; as nothing later matches, the answer
// is 405. For PATCH on ".../upload/resources" the same mismatch is noted first, but the search
// goes on and reaches the mount.
TEST_F(RouterTest, MatchingTable) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/api/clusters/host_info", 200, "HostInfo"},
      {"GET", "/api/clusters/7", 200, "GetCluster id=7"},
      {"GET", "/api/clusters/", 404, "404 page not found\n"},  // a trailing slash is significant
      {"GET", "/api/clusters/7/", 404, "404 page not found\n"},
      {"GET", "/api/clusters", 404, "404 page not found\n"},
      {"PATCH", "/api/clusters/7", 405, ""},
      {"DELETE", "/api/instances/4/interfaces/9", 200, "RemoveIface instance_id=4 interface_id=9"},
      {"PUT", "/api/instances/7/start", 200, "Action id=7 action=start"},
      {"POST", "/api/recipes/templates/upload", 200, "CreateRecipe id=upload"},
      {"POST", "/api/recipes/templates/upload/", 200, "Upload"},
      {"PATCH", "/api/recipes/templates/upload/abc", 200, "Upload"},
      // A REST path with another method, then a mount that takes every method: the mount wins.
      {"PATCH", "/api/recipes/templates/upload/resources", 200, "Upload"},
      {"GET", "/ws/instances/3/vnc", 200, "VNC instance_id=3"},
      {"POST", "/ws/instances/3/vnc", 200, "VNC instance_id=3"},
      {"GET", "/nothing", 404, "404 page not found\n"},
      {"GET", "/API/clusters/7", 404, "404 page not found\n"},
      {"delete", "/api/instances/4/interfaces/9", 405, ""},
      {"GET", "/api/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/7/q/8", 200, "Deep p=7 r=8"},
      {"GET", "/api/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/7/x/8", 404, "404 page not found\n"},
      {"GET", "/api/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/7/q/8/9", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto a = Serve(root_, c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.body, c.body) << c.method << " " << c.target;
  }
}

// The redirect is decided before any route is looked up: "/api/clusters/7/" is sent as a location
// although a request for it would get 404.
TEST_F(RouterTest, RedirectsUncleanPathsKeepingTheQuery) {
  auto a = Serve(root_, "GET", "/api//clusters/7?x=1&y=2");
  EXPECT_EQ(a.status, 301);
  EXPECT_EQ(a.location, "/api/clusters/7?x=1&y=2");
  a = Serve(root_, "GET", "/api/./clusters/7/");
  EXPECT_EQ(a.status, 301);
  EXPECT_EQ(a.location, "/api/clusters/7/");
}

// Peek gives the server a route's limits without running its handler. The plain route reports 0
// because its options set no limit.
TEST_F(RouterTest, PeekReportsTheMountLimit) {
  EXPECT_EQ(root_.Peek(Req("PATCH", "/api/recipes/templates/upload/x")).max_body, 1234u);
  EXPECT_EQ(root_.Peek(Req("GET", "/api/clusters/1")).kind, web::Router::Match::kRoute);
  EXPECT_EQ(root_.Peek(Req("GET", "/api/clusters/1")).max_body, 0u);
  EXPECT_EQ(root_.Peek(Req("PUT", "/api/clusters/1")).kind, web::Router::Match::kMethodNotAllowed);
  EXPECT_EQ(root_.Peek(Req("GET", "/a//b")).kind, web::Router::Match::kRedirect);
}

// A mount that takes the method override and REST routes that do not: the override is applied
// before the chain (a middleware sees it), and only where the overridden method still reaches
// a route that takes it.
TEST(Router, MethodOverrideTable) {
  web::Router root;
  // Records the method as the middleware sees it, to prove that the override is applied before the
  // chain and not inside a handler.
  root.Use([](web::Handler next) {
    return [next](web::Response& w, web::Request& r) {
      w.headers.Set("X-Seen", r.method);
      next(w, r);
    };
  });
  auto served = [](std::string name) {
    return [name](web::Response& w, web::Request& r) { w.Write(name + " " + r.method); };
  };
  // Overlaps the mount below and is registered first. POST "/up/a/meta" with the override GET is
  // first matched to the mount; the second lookup, for GET, finds this route, which takes no
  // override, so the request stays a POST to the mount.
  root.Handle("GET", "/up/{id}/meta", served("Meta"));
  root.Handle("GET", "/users", served("Users"));
  root.Handle("POST", "/users", served("Users"));
  root.Handle("GET", "/res", served("Res"));
  web::RouteOptions o;
  o.method_override = true;
  root.Mount("/up/", served("Up"), o);

  struct Case {
    const char* method;
    const char* target;
    std::vector<const char*> overrides;  // values of X-HTTP-Method-Override
    int status;
    const char* body;
  } cases[] = {
      {"POST", "/up/", {}, 200, "Up POST"},
      {"GET", "/up/", {"POST"}, 200, "Up POST"},
      {"POST", "/up/abc", {"PATCH"}, 200, "Up PATCH"},
      {"GET", "/up/abc", {"DELETE"}, 200, "Up DELETE"},
      {"OPTIONS", "/up/abc", {"PATCH"}, 200, "Up PATCH"},
      {"POST", "/up/abc", {"patch"}, 200, "Up patch"},  // as sent: no case folding
      // HEAD is framed as HEAD: neither overridden nor an override.
      {"HEAD", "/up/abc", {"PATCH"}, 200, "Up HEAD"},
      {"POST", "/up/abc", {"HEAD"}, 200, "Up POST"},
      // Ignored: no method token, empty, more than one field.
      {"POST", "/up/abc", {"PA TCH"}, 200, "Up POST"},
      {"POST", "/up/abc", {""}, 200, "Up POST"},
      {"POST", "/up/abc", {"PATCH", "DELETE"}, 200, "Up POST"},
      // The overridden method reaches a route that takes no override: ignored.
      {"POST", "/up/a/meta", {"GET"}, 200, "Up POST"},
      // Routes without the option never take it.
      {"GET", "/users", {"DELETE"}, 200, "Users GET"},
      {"POST", "/users", {"GET"}, 200, "Users POST"},
      {"PATCH", "/res", {"GET"}, 405, ""},
  };
  for (const auto& c : cases) {
    web::Response w;
    auto r = Req(c.method, c.target);
    // Added rather than set, so that two values make two fields, which the router must ignore.
    for (const char* v : c.overrides) r.headers.Add("X-HTTP-Method-Override", v);
    // Looks the route up once and serves that same match, so that m.method can be compared with
    // what the chain and the handler saw.
    web::Router::Match m = root.Peek(r);
    root.Serve(w, r, m);
    std::string what = std::string(c.method) + " " + c.target;
    EXPECT_EQ(w.Status(), c.status) << what;
    EXPECT_EQ(w.Body(), c.body) << what;
    // A match that is no route carries no method, and no middleware runs for it, so the checks
    // below would have nothing to compare.
    if (c.status != 200) continue;
    // Takes the method from the expected body: "Up PATCH" gives "PATCH".
    std::string ran = std::string(c.body).substr(std::string(c.body).find(' ') + 1);
    EXPECT_EQ(m.method, ran) << what;  // what the server's own head checks read
    EXPECT_EQ(w.headers.Get("X-Seen"), ran) << what;
    EXPECT_EQ(r.method, ran) << what;
  }
}

// Each middleware writes its name on the way in and "/name" on the way out, so the trace shows the
// nesting. Root's wrap those of the sub-router, and within one router the first registered is
// outermost.
TEST(Router, MiddlewareOrderAndScope) {
  std::vector<std::string> trace;
  auto mark = [&](std::string name) -> web::Middleware {
    return [&trace, name](web::Handler next) -> web::Handler {
      return [&trace, name, next](web::Response& w, web::Request& r) {
        trace.push_back(name);
        next(w, r);
        trace.push_back("/" + name);
      };
    };
  };
  web::Router root;
  auto& api = root.PathPrefix("/api");
  // Same prefix as api but a separate router, so its middleware must not run for api's routes, nor
  // api's for its own.
  auto& other = root.PathPrefix("/api");
  api.Handle("GET", "/a", [&](web::Response& w, web::Request&) { trace.push_back("A"); });
  other.Mount("/up/", [&](web::Response& w, web::Request&) { trace.push_back("U"); });
  // Added after the routes and still applied, because a route's chain is composed when it is first
  // looked up. One added after that would not reach that route.
  root.Use(mark("root1"));
  root.Use(mark("root2"));
  api.Use(mark("api"));
  other.Use(mark("other"));

  Serve(root, "GET", "/api/a");
  EXPECT_EQ(trace, (std::vector<std::string>{"root1", "root2", "api", "A", "/api", "/root2", "/root1"}));
  trace.clear();
  Serve(root, "POST", "/api/up/x");
  EXPECT_EQ(trace, (std::vector<std::string>{"root1", "root2", "other", "U", "/other", "/root2", "/root1"}));
  trace.clear();
  // The router's own answers pass no middleware.
  EXPECT_EQ(Serve(root, "GET", "/api/none").status, 404);
  EXPECT_EQ(Serve(root, "POST", "/api/a").status, 405);
  EXPECT_EQ(Serve(root, "GET", "/api//a").status, 301);
  EXPECT_TRUE(trace.empty());
}

// Registration order decides, not how specific a template is: "/x/lit" fits the variable first and
// never gets to the literal route.
TEST(Router, FirstRegisteredRouteWins) {
  web::Router root;
  root.Handle("GET", "/x/{id}", Named("var"));
  root.Handle("GET", "/x/lit", Named("literal"));
  EXPECT_EQ(Serve(root, "GET", "/x/lit").body, "var id=lit");
}

TEST(Facade, HeadersSetReplacesAndNamesIgnoreCase) {
  web::Headers h;
  h.Add("request_id", "client-1");
  h.Add("Request_ID", "client-2");
  // Replaces both fields added above, although they were spelled differently.
  h.Set("REQUEST_ID", "req-x");
  EXPECT_EQ(h.Values("request_id"), std::vector<std::string>{"req-x"});
  EXPECT_EQ(h.Get("Request_Id"), "req-x");
  h.Del("request_id");
  EXPECT_FALSE(h.Has("request_id"));
}

// The first Write settles the status as 200, so the later WriteHeader(500) has no effect, while
// the body goes on growing.
TEST(Facade, ResponseStatusIsWrittenOnceAndLastWriteKept) {
  web::Response w;
  w.Write("a");
  w.WriteHeader(500);
  w.Write("bc");
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "abc");
  EXPECT_EQ(w.LastWrite(), "bc");
}

// Both "%20" and "+" decode to a space in a query value. A missing key and an unknown status code
// give an empty string, not an error.
TEST(Facade, QueryAndJsonFailure) {
  auto r = Req("GET", "/p?a=1&b=x%20y&c=a+b");
  EXPECT_EQ(r.Query("b"), "x y");
  EXPECT_EQ(r.Query("c"), "a b");
  EXPECT_EQ(r.Query("zz"), "");
  EXPECT_EQ(failure::JSONBody({"GetClusters is not available"}),
            R"({"errors":["GetClusters is not available"],"result":"FAILURE"})");
  EXPECT_EQ(web::StatusText(501), "Not Implemented");
  EXPECT_EQ(web::StatusText(299), "");
}

}  // namespace
