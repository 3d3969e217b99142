/*
 * Checks the route table in three ways: as plain data, by matching requests, and through the real
 * registration. The data tests count the rows and read their admin flags. The matching test puts
 * the table on a router with stub handlers that answer with their own name, which shows which row
 * a path reaches without running a real handler. The remaining tests call the registration
 * functions, the console handlers and the header middleware themselves. Adding or removing a route
 * means updating the counts here.
 */
#include "handlers/routes.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "handlers/handler.hpp"
#include "handlers/instances/console.hpp"

namespace {

// The route table on a router whose handlers answer with their name and path variables.
class RouteTable : public ::testing::Test {
 protected:
  // Registers the rows directly and not through RegisterRestRoutes, so no admin wrap, pool or body
  // limit is involved and only patterns and their order decide the outcome.
  void SetUp() override {
    auto& api = root_.PathPrefix("/api");
    for (const auto& r : handlers::RestRoutes()) {
      std::string name(r.handler);
      // name is captured by copy, as each stub outlives the loop round that made it.
      api.Handle(r.method, r.path, [name](web::Response& w, web::Request& req) {
        std::string out = name;
        // Yields answers such as "GetCluster id=12", so a case checks both the row reached and how
        // the path was split into variables.
        for (const auto& [k, v] : req.Vars()) out += " " + k + "=" + v;
        w.Write(out);
      });
    }
  }
  // Sends a request with no headers and no body through the root router, and returns the status
  // and body of the answer.
  std::pair<int, std::string> Call(const std::string& method, const std::string& path) {
    web::Request r;
    r.method = method;
    r.path = path;
    r.target = path;
    web::Response w;
    root_.Serve(w, r);
    return {w.Status(), w.Body()};
  }
  web::Router root_;
};

// The exact numbers make every change of the table a deliberate one. The counts per method add up
// to the size: 113 + 71 + 44 + 41 + 5 = 274.
TEST(RouteTableShape, CountsOrderAndUniqueness) {
  auto all = handlers::RestRoutes();
  ASSERT_EQ(all.size(), 274u);
  std::map<std::string, int> per_method;
  int admin = 0;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& r : all) {
    per_method[std::string(r.method)]++;
    // The flag adds 1 when true and 0 when false.
    admin += r.admin;
    // With a repeated method and path the first row would take all requests and the second would
    // never be reached.
    EXPECT_TRUE(seen.insert({std::string(r.method), std::string(r.path)}).second)
        << "registered twice: " << r.method << " " << r.path;
  }
  EXPECT_EQ(per_method["GET"], 113);
  EXPECT_EQ(per_method["PUT"], 71);
  EXPECT_EQ(per_method["POST"], 44);
  EXPECT_EQ(per_method["DELETE"], 41);
  EXPECT_EQ(per_method["PATCH"], 5);
  EXPECT_EQ(admin, 150);
  EXPECT_EQ(all.front().path, "/configurations");
  // An array size larger than the number of rows would leave an empty row here.
  EXPECT_EQ(all.back().method, "DELETE");
  EXPECT_EQ(all.back().path, "/maintenance");
}

TEST(RouteTableShape, AdminMarksOfTheRoutesThatDifferFromTheirNeighbours) {
  std::map<std::pair<std::string, std::string>, bool> admin;
  for (const auto& r : handlers::RestRoutes()) admin[{std::string(r.method), std::string(r.path)}] = r.admin;
  EXPECT_TRUE((admin[{"PUT", "/clusters/{cl_id}/providers/{sp_id}/assign"}]));
  // Detaching a cluster's storage provider is for administrators, as attaching it is.
  EXPECT_TRUE((admin[{"PUT", "/clusters/{cl_id}/providers/{sp_id}/deassign"}]));
  EXPECT_FALSE((admin[{"PUT", "/clusters/{id}/allocate_public_ips/{number_of_ips}"}]));
  EXPECT_FALSE((admin[{"PUT", "/clusters/{id}/release_public_ips"}]));
  EXPECT_FALSE((admin[{"POST", "/login"}]));
  EXPECT_FALSE((admin[{"POST", "/logout"}]));
  EXPECT_TRUE((admin[{"PUT", "/maintenance"}]));
  EXPECT_TRUE((admin[{"DELETE", "/maintenance"}]));
  EXPECT_TRUE((admin[{"GET", "/users"}]));
  EXPECT_FALSE((admin[{"PUT", "/users/{id}"}]));
}

// Most cases pair a fixed path with a pattern that would fit it as well, such as files/sync beside
// files/{file_id}. The others pin down the router: an empty variable does not match, a known path
// with the wrong method gives 405, methods are case-sensitive, and a double slash is redirected.
TEST_F(RouteTable, MatchingCases) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* reached;
  } cases[] = {
      {"GET", "/api/clusters/host_info", 200, "GetClustersHostInfo"},
      {"GET", "/api/clusters/ebs_limits", 200, "GetEBSLimits"},
      {"GET", "/api/clusters/12", 200, "GetCluster id=12"},
      {"GET", "/api/providers/modes_availability", 200, "GetProvidersModesAvailability"},
      {"GET", "/api/providers/4", 200, "GetProvider id=4"},
      {"PUT", "/api/instances/7/resize", 200, "ResizeInstance instance_id=7"},
      {"PUT", "/api/instances/7/start", 200, "InstanceAction id=7 action=start"},
      {"PUT", "/api/instances/7/move", 200, "MoveInstanceToCluster id=7"},
      {"PUT", "/api/instances/refresh_external_dhcp_server_ips", 200, "RefreshInstanceExternalDHCPIPs"},
      {"PUT", "/api/recipes/templates/update", 200, "UpdateRecipesTemplates"},
      {"PUT", "/api/recipes/templates/7", 200, "EditRecipeTemplate id=7"},
      {"PUT", "/api/recipes/templates/7/files/sync", 200, "SyncRcpTemplateFiles id=7"},
      {"PUT", "/api/recipes/templates/7/files/9", 200, "EditRcpTemplateFile id=7 file_id=9"},
      {"PUT", "/api/resource_groups/3/instances/disassociate_ip/10.0.0.5", 200,
       "DisassociateResourceGroupsPublicIP rg=3 public_ip=10.0.0.5"},
      {"PUT", "/api/resource_groups/3/instances/8/reboot", 200, "InstanceAction rg=3 id=8 action=reboot"},
      {"PUT", "/api/resource_groups/3/instances/8/resize", 200,
       "ResizeResourceGroupsInstance rg_id=3 instance_id=8"},
      {"PUT", "/api/resource_groups/3/instances/8/create_backup", 200,
       "CreateResourceGroupsInstanceBackup rg=3 id=8"},
      {"GET", "/api/resource_groups/5", 200, "GetResourceGroup rg=5"},
      {"PUT", "/api/resource_groups/5", 200, "EditResourceGroup rg_id=5"},
      {"GET", "/api/clusters/2/nodes", 200, "GetClusterNodes id=2"},
      {"GET", "/api/clusters/2/nodes/3", 200, "GetClusterNode cl_id=2 node_id=3"},
      {"POST", "/api/recipes/templates/upload", 200, "CreateRecipe id=upload"},
      {"DELETE", "/api/instances/4/interfaces/9", 200, "RemoveInstanceInterface instance_id=4 interface_id=9"},
      {"GET", "/api/instances/5/10.0.0.1/associate_ip/1.2.3.4", 200,
       "AssociatePublicIPInstance id=5 private_ip=10.0.0.1 public_ip=1.2.3.4"},
      {"POST", "/api/clusters/1/vdisks/2/snapcreate/datastore/3", 200,
       "CreateClusterVDiskSnapshot cl_id=1 id=2 datastore_id=3"},
      {"GET", "/api/clusters/", 404, "404 page not found\n"},
      {"GET", "/api/no_such_thing", 404, "404 page not found\n"},
      {"PATCH", "/api/users", 405, ""},
      {"GET", "/api//clusters", 301, ""},
      {"DELETE", "/api/maintenance", 200, "GoToNormalMode"},
      {"delete", "/api/maintenance", 405, ""},
  };
  for (const auto& c : cases) {
    auto [status, body] = Call(c.method, c.path);
    EXPECT_EQ(status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(body, c.reached) << c.method << " " << c.path;
  }
}

TEST(RegisterRestRoutes, WrapsEveryAdminRouteOnceAndAnswers501ForMissingHandlers) {
  web::Router root;
  int wrapped = 0;
  // Counts its calls and returns the handler unchanged, which is enough because wrapping happens
  // during registration.
  handlers::RegisterRestRoutes(root.PathPrefix("/api"), [&](web::Handler next) {
    ++wrapped;
    return next;
  });
  // The same number as the admin rows counted above, so no admin row is missed or wrapped twice.
  EXPECT_EQ(wrapped, 150);

  auto missing = handlers::Unavailable("NoSuchHandlerForTheTest");
  web::Request r;
  web::Response w;
  missing(w, r);
  EXPECT_EQ(w.Status(), 501);
  EXPECT_EQ(w.Body(), R"({"errors":["NoSuchHandlerForTheTest is not available"],"result":"FAILURE"})");
}

// A console path whose name has no socket handler is a typo on one side or the other: the path
// would answer 501 although the handler exists. The REST rows name their handlers by function.
TEST(WebSocketRoutes, EveryConsolePathHasItsSocketHandler) {
  // A low floor, well under the size of the table, so it need not follow each new route.
  size_t built = 0;
  for (const auto& r : handlers::RestRoutes()) built += r.fn != nullptr;
  EXPECT_GE(built, 25u);
  // Without rows the loop below would pass without checking anything.
  ASSERT_FALSE(handlers::WebSocketRoutes().empty());
  for (const auto& route : handlers::WebSocketRoutes()) {
    web::Request r;
    web::Response w;
    handlers::SocketHandlerOrUnavailable(route.handler)(w, r);
    // The request is empty, so a handler may well refuse it; any status but 501 proves that the
    // name was found.
    EXPECT_NE(w.Status(), 501) << route.path << " names " << route.handler << ", which has no socket handler";
  }
}

// The login hashes on the CPU pool from its handler thread (it may have to wait first), the
// other hashing handlers run there whole.
TEST(RegisterRestRoutes, PasswordHashingHandlersRunOnTheCPUPool) {
  web::Router root;
  // An empty middleware is allowed: admin rows are then registered without the wrap.
  handlers::RegisterRestRoutes(root.PathPrefix("/api"), nullptr);
  struct Case {
    const char* method;
    const char* path;
    web::Pool pool;
  } cases[] = {{"POST", "/api/login", web::Pool::kHandler},       {"POST", "/api/users", web::Pool::kCPU},
               {"PUT", "/api/users/3", web::Pool::kCPU},      {"PUT", "/api/users/3/password", web::Pool::kCPU},
               {"GET", "/api/users", web::Pool::kHandler},    {"POST", "/api/logout", web::Pool::kHandler},
               {"GET", "/api/clusters", web::Pool::kHandler}};
  for (const auto& c : cases) {
    web::Request r;
    r.method = c.method;
    r.path = r.target = c.path;
    // Asks the router which route fits and reads the pool from the match, so no answer from the
    // real handlers is needed.
    auto m = root.Peek(r);
    EXPECT_EQ(m.kind, web::Router::Match::kRoute) << c.method << " " << c.path;
    EXPECT_EQ(m.pool, c.pool) << c.method << " " << c.path;
  }
}

TEST(CloseConnectionMiddleware, SetsBothHeadersAndTheHandlerMayReplaceTheType) {
  auto h = handlers::CloseConnectionMiddleware([](web::Response& w, web::Request&) {
    EXPECT_EQ(w.headers.Get("Connection"), "close");
    w.headers.Set("Content-Type", "text/csv");
  });
  web::Request r;
  web::Response w;
  // A type that is present beforehand shows that the middleware replaces it: the final list holds
  // only the handler's text/csv.
  w.headers.Add("Content-Type", "text/plain");
  h(w, r);
  EXPECT_EQ(w.headers.Values("Content-Type"), std::vector<std::string>{"text/csv"});
}

}  // namespace
