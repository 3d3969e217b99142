// The connector against the simulated cluster controller (tests/sim/quenlor), run as a process of
// its own on a free loopback port.
#include "peer/connection.hpp"
#include "peer/testing/quenlor_sim.hpp"

#include <curl/curl.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "confs/confs.hpp"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// The fixture configures these as the controller credentials, and the first test expects the same
// pair in the login body.
const char* kUser = peer::testing::kSimUser;
const char* kPass = peer::testing::kSimPass;

// One simulator process and its control API.
using Sim = peer::testing::QuenlorSim;

// Names are compared exactly, so a header sent with other capitals counts as absent. The marker
// "<absent>" keeps a missing header apart from one sent with an empty value.
std::string header(const Json& call, const std::string& name) {
  for (const auto& h : call["headers"])
    if (h[0].get<std::string>() == name) return h[1];
  return "<absent>";
}

// Filled by sink() and searched by logged(). The lock is needed because the parallel tests make
// calls, and so log lines, from several threads at once.
std::vector<std::string> logLines;
std::mutex logMu;
void sink(uxlog::Level, std::string_view line) {
  std::lock_guard<std::mutex> g(logMu);
  // A string_view owns no text, so the line is copied before the call returns.
  logLines.emplace_back(line);
}
// Searches every line since SetUp, not just those of the latest call: a text that an earlier call
// of the same test logged also matches.
bool logged(const std::string& text) {
  std::lock_guard<std::mutex> g(logMu);
  for (const auto& l : logLines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// Every test runs in a folder of its own (the cache files live in the working directory).
class Connector : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the six X's, so this has to be a writable array and
    // not a pointer to a literal.
    char t[] = "/tmp/connector_test_XXXXXX";
    dir_ = mkdtemp(t);
    // Remembered before the switch, because TearDown needs a folder to go back to. Cache file
    // names are relative, so the switch has to come before a test's first call.
    old_ = fs::current_path();
    fs::current_path(dir_);
    confs::Conf.ControllerUsername = kUser;
    confs::Conf.ControllerPassword = kPass;
    confs::Conf.QuenlorCallsTimeoutSecs = 10;
    logLines.clear();
    uxlog::SetSinkForTest(sink);
  }
  void TearDown() override {
    uxlog::SetSinkForTest(nullptr);
    // Leave the folder first, then delete it; otherwise the process would be left with a working
    // directory that no longer exists.
    fs::current_path(old_);
    fs::remove_all(dir_);
  }

  // Builds a new connector for each call. Whatever two calls share, such as a session or an open
  // connection, therefore comes from the cache file or from state outside the connector object. A
  // null request is passed on as it is, and GetResponseRetry turns it into an error.
  peer::Result call(uint64_t port, const std::string& method, const std::string& path,
                          std::optional<std::string> body = std::nullopt, const std::string& rid = "req-test") {
    uxlog::RequestLog ctx(rid, "user(ID)=tester(1)");
    auto conn = peer::NewQuenlorConnectCtrl(ctx);
    auto req = conn->HttpRequestRetry(method, path, port, body);
    return conn->GetResponseRetry(req, port);
  }

  static peer::Jar readCache(uint64_t port) {
    std::ifstream f(peer::CacheFileName(port));
    std::stringstream ss;
    ss << f.rdbuf();
    auto jar = peer::DecodeJar(ss.str());
    // A function that returns a value cannot use ASSERT, so a file that does not decode marks the
    // test as failed and an empty jar lets it run on.
    EXPECT_TRUE(jar.has_value());
    return jar.value_or(peer::Jar{});
  }
  static void writeCache(uint64_t port, const peer::Jar& jar) {
    // The temporary stream truncates the existing file and closes it at the end of the statement,
    // so the whole text is on disk before the next call looks at it.
    std::ofstream(peer::CacheFileName(port)) << peer::EncodeJar(jar);
  }
  // Wall-clock time in nanoseconds, as in Jar::NowUnixNano. One minute is 60e9 ns, so 45 gives now
  // minus 2.7e12; a negative argument gives a time in the future, -5 being five minutes ahead.
  static int64_t minutesAgo(double m) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() - static_cast<int64_t>(m * 60e9);
  }

  std::string dir_;
  fs::path old_;
};

TEST_F(Connector, FirstCallLogsInAndLaterCallsUseTheCachedSession) {
  Sim sim;
  auto [res, err] = call(sim.port, "GET", "api/nodes", std::nullopt, "req-first");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->StatusCode, 200);
  EXPECT_EQ(Json::parse(res->Body)[0]["id"], "node-1");

  auto calls = sim.Calls();
  // With no cache file in the new folder, one call costs two exchanges: the login, then the
  // request itself.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["method"], "POST");
  EXPECT_EQ(calls[0]["path"], "api/login");
  // Compared as parsed JSON, so the order of the two keys and any spacing do not matter.
  EXPECT_EQ(Json::parse(calls[0]["body"].get<std::string>()), Json({{"Username", kUser}, {"Password", kPass}}));
  EXPECT_EQ(header(calls[0], "Content-Type"), "application/json");
  EXPECT_EQ(calls[1]["path"], "api/nodes");
  EXPECT_TRUE(calls[1]["session_ok"]);
  EXPECT_EQ(calls[1]["request_id_header"], "Request_id");
  EXPECT_EQ(calls[1]["request_id"], "req-first");

  struct stat st {};
  ASSERT_EQ(stat(peer::CacheFileName(sim.port).c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // it holds a session
  EXPECT_EQ(readCache(sim.port).Cookies.size(), 2u);

  auto second = call(sim.port, "GET", "api/cores?node=1", std::nullopt, "req-second");
  ASSERT_TRUE(second.value);
  calls = sim.Calls();
  // The simulator's list was not cleared, so this is the earlier two plus one.
  ASSERT_EQ(calls.size(), 3u);  // no second login
  EXPECT_EQ(calls[2]["path"], "api/cores");
  EXPECT_EQ(calls[2]["query"], "node=1");
  EXPECT_TRUE(calls[2]["session_ok"]);
  EXPECT_EQ(calls[2]["request_id"], "req-second");

  std::string p = std::to_string(sim.port);
  EXPECT_TRUE(logged("http://localhost:" + p + "/api/cores?node=1"));
  EXPECT_TRUE(logged("Request: GET localhost:" + p + "/api/cores"));
  // The check above would also match a line that went on with the query; this one proves that the
  // "Request:" line ends at the path, while the URL line keeps "?node=1".
  EXPECT_FALSE(logged("Request: GET localhost:" + p + "/api/cores?"));
  EXPECT_TRUE(logged("Response code: 200"));
  EXPECT_TRUE(logged("req-second user(ID)=tester(1) "));
}

TEST_F(Connector, ACallRightAfterTheLoginCarriesOnlyItsOwnBody) {
  Sim sim;
  // The login's body (the credentials) must not ride on a call without a body of its own.
  struct Case {
    const char* method;
    std::optional<std::string> body;
  } cases[] = {{"DELETE", std::nullopt}, {"GET", std::nullopt}, {"POST", std::nullopt}, {"PUT", R"({"a":1})"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Without a cache file each case has to log in first, which puts the login's body right before
    // the call being checked.
    fs::remove(peer::CacheFileName(sim.port));
    sim.Ctl("DELETE", "calls");
    auto [res, err] = call(sim.port, c.method, "api/echo", c.body);
    ASSERT_TRUE(res) << err.Text();
    auto echo = Json::parse(res->Body);
    EXPECT_EQ(echo["method"], c.method);
    // A call without a body must reach the controller as an empty one, even for POST.
    EXPECT_EQ(echo["body"], c.body.value_or(""));
    EXPECT_EQ(sim.Calls("api/login").size(), 1u);
  }
}

TEST_F(Connector, TheCachedSessionServesFor30Minutes) {
  Sim sim;
  ASSERT_TRUE(call(sim.port, "GET", "api/echo").value);
  auto jar = readCache(sim.port);
  // The limit itself counts as expired: 30.0 needs a login, while 29.9 leaves six seconds for the
  // call to happen. A stamp five minutes in the future still counts as fresh.
  struct Case {
    double ageMinutes;
    bool newLogin;
  } cases[] = {{29.9, false}, {30.0, true}, {45, true}, {-5, false}};
  for (const auto& c : cases) {
    // Just the time is changed; the cookies remain those of the latest login, so a login in the
    // count below can be put down to the age alone.
    jar.NowUnixNano = minutesAgo(c.ageMinutes);
    writeCache(sim.port, jar);
    sim.Ctl("DELETE", "calls");
    auto [res, err] = call(sim.port, "GET", "api/echo");
    ASSERT_TRUE(res) << err.Text();
    EXPECT_EQ(res->StatusCode, 200);
    EXPECT_EQ(sim.Calls("api/login").size(), c.newLogin ? 1u : 0u) << c.ageMinutes;
    if (c.newLogin) {
      // The login replaced the session, so the following cases must age the new cookies and not
      // the old ones.
      jar = readCache(sim.port);
      EXPECT_GT(jar.NowUnixNano, minutesAgo(1));
    }
  }

  // A file that does not decode is a missing cache.
  std::ofstream(peer::CacheFileName(sim.port)) << "\x01garbage";
  sim.Ctl("DELETE", "calls");
  ASSERT_TRUE(call(sim.port, "GET", "api/echo").value);
  EXPECT_EQ(sim.Calls("api/login").size(), 1u);
}

TEST_F(Connector, ASessionFileChangedByAnotherWriterIsReadAgain) {
  Sim sim;
  const std::string file = peer::CacheFileName(sim.port);
  // Run at the moment of the change, so it takes the file's current cookies and merely backdates
  // them to 45 minutes, past the limit of 30. A login afterwards shows that the changed file was
  // read, since the copy in memory was still fresh.
  auto expired = [&] {
    auto jar = readCache(sim.port);
    jar.NowUnixNano = minutesAgo(45);
    return jar;
  };
  // "left alone" is the control case: it shows that neither the wait nor the repeated calls cause
  // a login by themselves.
  struct Case {
    const char* what;
    std::function<void()> change;
    bool newLogin;
  } cases[] = {
      {"left alone", [] {}, false},
      {"replaced", [&] {
         // Written in full under another name and then renamed, so the cache name points to a
         // different file. The next case keeps the same file and changes its content.
         std::ofstream(file + ".other") << peer::EncodeJar(expired());
         fs::rename(file + ".other", file);
       }, true},
      {"rewritten in place", [&] { writeCache(sim.port, expired()); }, true},
      {"removed", [&] { fs::remove(file); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Makes sure that a valid session and its file exist, whatever the previous case did to them.
    ASSERT_TRUE(call(sim.port, "GET", "api/echo").value);
    // Long enough for the copy in memory to be taken as the file's present content.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(call(sim.port, "GET", "api/echo").value);
    sim.Ctl("DELETE", "calls");
    c.change();
    auto [res, err] = call(sim.port, "GET", "api/echo");
    ASSERT_TRUE(res) << err.Text();
    EXPECT_EQ(res->StatusCode, 200);
    EXPECT_EQ(sim.Calls("api/login").size(), c.newLogin ? 1u : 0u);
  }
}

TEST_F(Connector, ARefusedSessionIsRetriedOnceWithAFreshLoginAndTheSameBody) {
  Sim sim;
  ASSERT_TRUE(call(sim.port, "GET", "api/echo").value);
  sim.Ctl("DELETE", "calls");
  // Set to zero so that the check further down counts just the POST, without the GET that created
  // the session.
  sim.Ctl("PUT", "state", {{"echo_count", 0}});
  sim.Fault({{"kind", "refuse_session"}, {"method", "POST"}, {"path", "api/echo"}});

  auto [res, err] = call(sim.port, "POST", "api/echo", R"({"name":"x"})", "req-401");
  ASSERT_TRUE(res) << err.Text();
  EXPECT_EQ(res->StatusCode, 200);
  auto calls = sim.Calls();
  // The expected order is the refused attempt, a new login, then the repeated request with the
  // same body and request ID.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0]["path"], "api/echo");
  EXPECT_EQ(calls[0]["status"], 401);
  EXPECT_EQ(calls[1]["path"], "api/login");
  EXPECT_EQ(calls[2]["path"], "api/echo");
  EXPECT_EQ(calls[2]["body"], R"({"name":"x"})");
  EXPECT_EQ(calls[2]["request_id"], "req-401");
  EXPECT_NE(calls[2]["cookies"]["quenlor_session"], calls[0]["cookies"]["quenlor_session"]);
  // The new session must replace the old one in the Cookie header; sending both would still pass
  // the check above.
  EXPECT_EQ(header(calls[2], "Cookie").find(calls[0]["cookies"]["quenlor_session"].get<std::string>()), std::string::npos);
  // The refused attempt was not carried out, so two requests add up to one echo.
  EXPECT_EQ(sim.State()["echo_count"], 1);

  // Refused twice: the second 401 is the answer, without an error; the cache is gone.
  sim.Ctl("DELETE", "calls");
  // Two refusals use up both attempts, so the second 401 reaches the caller as an ordinary answer.
  sim.Fault({{"kind", "refuse_session"}, {"path", "api/echo"}, {"times", 2}});
  auto twice = call(sim.port, "GET", "api/echo");
  ASSERT_TRUE(twice.value);
  EXPECT_FALSE(twice.err);
  EXPECT_EQ(twice.value->StatusCode, 401);
  EXPECT_EQ(sim.Calls("api/echo").size(), 2u);
  EXPECT_FALSE(fs::exists(peer::CacheFileName(sim.port)));
}

TEST_F(Connector, ATransportErrorOnAReadIsRetried) {
  Sim sim;
  // Two drops: the transport itself repeats a read once when its pooled connection dies, so the
  // connector's own second attempt is what answers the second drop.
  sim.Fault({{"kind", "drop"}, {"method", "GET"}, {"path", "api/nodes"}, {"times", 2}});
  auto [res, err] = call(sim.port, "GET", "api/nodes");
  ASSERT_TRUE(res) << err.Text();
  EXPECT_EQ(res->StatusCode, 200);
  auto nodes = sim.Calls("api/nodes");
  // The first exchange and the transport's own repeat are dropped, and the connector's second
  // attempt gets the 200.
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0]["status"], "dropped");
  EXPECT_EQ(nodes[1]["status"], "dropped");
  EXPECT_EQ(nodes[2]["status"], 200);
  EXPECT_EQ(sim.Calls("api/login").size(), 2u);  // the cache was dropped with the failed call
}

TEST_F(Connector, AChangingCallThatMayHaveReachedTheControllerIsNotSentAgain) {
  Sim sim;
  ASSERT_TRUE(call(sim.port, "GET", "api/echo").value);  // a pooled connection exists now
  sim.Ctl("PUT", "state", {{"echo_count", 0}});
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
    SCOPED_TRACE(method);
    sim.Ctl("DELETE", "calls");
    // The simulator carries the request out and then drops the connection, so the caller cannot
    // tell whether it took effect. Sending it again could apply the change twice.
    sim.Fault({{"kind", "drop"}, {"method", method}, {"path", "api/echo"}});
    auto [res, err] = call(sim.port, method, "api/echo", R"({"n":1})");
    EXPECT_FALSE(res);
    EXPECT_TRUE(err);
    EXPECT_EQ(sim.Calls("api/echo").size(), 1u);
    // The failure discards the session even though no second attempt follows, so the next method
    // in the loop begins with a login.
    EXPECT_FALSE(fs::exists(peer::CacheFileName(sim.port)));
  }
  // Four methods, each carried out once although its answer was lost: 4. A repeat of any of them
  // would make it 5 or more.
  EXPECT_EQ(sim.State()["echo_count"], 4);  // each was carried out exactly once

  sim.Fault({{"kind", "drop"}, {"method", "POST"}, {"path", "api/factory_reset"}});
  auto reset = call(sim.port, "POST", "api/factory_reset");
  EXPECT_FALSE(reset.value);
  EXPECT_EQ(sim.Calls("api/factory_reset").size(), 1u);
  EXPECT_EQ(sim.State()["factory_resets"], 1);
}

TEST_F(Connector, TheTimeOutEndsAnExchangeThatTakesTooLong) {
  Sim sim;
  // Well below the six seconds of delay, so the delayed exchange cannot finish in time. SetUp puts
  // the setting back to 10 for the next test.
  confs::Conf.QuenlorCallsTimeoutSecs = 2;
  sim.Fault({{"kind", "delay"}, {"method", "GET"}, {"path", "api/echo"}, {"delay", 6}});
  auto [res, err] = call(sim.port, "GET", "api/echo");
  ASSERT_TRUE(res) << err.Text();  // the second attempt is answered in time
  EXPECT_EQ(sim.Calls("api/echo").size(), 2u);

  sim.Fault({{"kind", "delay"}, {"method", "POST"}, {"path", "api/echo"}, {"delay", 6}});
  auto post = call(sim.port, "POST", "api/echo", "{}");
  EXPECT_FALSE(post.value);
  EXPECT_TRUE(post.err);
  // The list still holds the two GET attempts, so a single POST makes 3; a repeated one would make
  // 4.
  EXPECT_EQ(sim.Calls("api/echo").size(), 3u);  // the POST was not repeated
}

TEST_F(Connector, AClosedTunnelFailsWithTheLoginErrorOrAfterOneRetry) {
  // A port bound but not listening refuses connections, and no other test can take it meanwhile.
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, which lets the kernel choose a free one; getsockname then reads
  // back which it was.
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  uint64_t port = ntohs(addr.sin_port);
  // Keeps the port bound until the test ends, also when an ASSERT below leaves the function early.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{sock};
  auto [res, err] = call(port, "GET", "api/nodes");
  EXPECT_FALSE(res);
  ASSERT_TRUE(err);
  // The logged URL is that of the login, which shows that the call failed there, before the
  // request for api/nodes was sent.
  EXPECT_TRUE(logged("error url:http://localhost:" + std::to_string(port) + "/api/login"));

  // With a fresh cache nothing logs in; the call fails twice and the cache is gone. Nothing
  // reached a controller, so a POST is retried as well.
  for (const char* method : {"GET", "POST"}) {
    // Written anew for each method because the failed call removes it. At one minute old it counts
    // as fresh, so the connector goes straight to the request.
    writeCache(port, peer::Jar{{{"quenlor_session", "stale"}}, minutesAgo(1)});
    auto r = call(port, method, "api/nodes");
    EXPECT_FALSE(r.value);
    EXPECT_TRUE(r.err);
    EXPECT_FALSE(fs::exists(peer::CacheFileName(port)));
  }
}

TEST_F(Connector, MissingCredentialsFailWithoutTraffic) {
  Sim sim;
  // The texts are compared whole, so the two spaces in the first one are part of what is expected.
  struct Case {
    const char* user;
    const char* pass;
    const char* error;
  } cases[] = {{"", kPass, "The  variable CONTROLLER_USERNAME is empty"},
               {kUser, "", "The variable CONTROLLER_PASSWORD is empty"}};
  for (const auto& c : cases) {
    confs::Conf.ControllerUsername = c.user;
    confs::Conf.ControllerPassword = c.pass;
    auto [res, err] = call(sim.port, "GET", "api/nodes");
    EXPECT_FALSE(res);
    EXPECT_EQ(err.Text(), c.error);
  }
  // Not even a login was tried: the credentials are checked before anything is sent.
  EXPECT_TRUE(sim.Calls().empty());
}

TEST_F(Connector, ACacheFileThatCannotBeWrittenDoesNotStopTheCall) {
  Sim sim;
  // The file is replaced through a temporary file; a folder in its place makes the write fail.
  fs::create_directory(peer::CacheFileName(sim.port) + ".tmp");
  auto [res, err] = call(sim.port, "GET", "api/echo");
  ASSERT_TRUE(res) << err.Text();
  EXPECT_EQ(res->StatusCode, 200);
  // The answer arrived although no session was saved, so a failed write costs a later login and
  // not the present call.
  EXPECT_FALSE(fs::exists(peer::CacheFileName(sim.port)));
  EXPECT_TRUE(logged("Could not save the controller session of port"));
}

TEST_F(Connector, ARequestThatCannotBeBuiltSendsNothing) {
  Sim sim;
  uxlog::RequestLog ctx("req-bad", "");
  auto conn = peer::NewQuenlorConnectCtrl(ctx);
  // An HTTP method is a single token without spaces, so this one is refused while the request is
  // being built.
  auto req = conn->HttpRequestRetry("NOT A METHOD", "api/nodes", sim.port);
  EXPECT_EQ(req, nullptr);
  EXPECT_TRUE(logged("retry"));
  auto [res, err] = conn->GetResponseRetry(req, sim.port);
  EXPECT_FALSE(res);
  EXPECT_TRUE(err);
  EXPECT_TRUE(sim.Calls().empty());
}

TEST_F(Connector, ControllerErrorBodiesComeBackWithTheRaisedCode) {
  Sim sim;
  sim.Fault({{"kind", "error"},
             {"path", "api/nodes"},
             {"status", 422},
             {"body", {{"code", 1234}, {"message", "bad node"}, {"errors", {{{"code", 7}, {"message", "m"}, {"field", "f"}, {"detail", "d"}}}}}}});
  auto [res, err] = call(sim.port, "GET", "api/nodes");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->StatusCode, 422);
  auto e = peer::QuenlorErrorJson(*res);
  ASSERT_TRUE(e);
  // The controller's 1234 is raised by 11000000 to 11001234. The code inside the field error stays
  // 7, because the offset applies to the outer code alone.
  EXPECT_EQ(e->ErrorCode, 11001234);
  EXPECT_EQ(e->Message, "bad node");
  ASSERT_EQ(e->Errors.size(), 1u);
  EXPECT_EQ(e->Errors[0].ErrorCode, 7);
  EXPECT_EQ(e->Errors[0].Field, "f");
  peer::LogQuenlorError(uxlog::RequestLog("r", ""), *res);
  EXPECT_TRUE(logged("Raw quenlor error: "));

  sim.Fault({{"kind", "not_json"}, {"path", "api/nodes"}});
  auto garbage = call(sim.port, "GET", "api/nodes");
  ASSERT_TRUE(garbage.value);
  // OK() looks at the status alone, so a body that is not JSON still counts as a success; it just
  // yields no controller error.
  EXPECT_TRUE(garbage.value->OK());
  EXPECT_FALSE(peer::QuenlorErrorJson(*garbage.value));
}

TEST_F(Connector, TwoPortsInParallel) {
  Sim a, b;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // Neighbouring threads start on different ports and each alternates between them. Of the 8
        // x 5 = 40 calls, four threads give port a two calls and four give it three, so each port
        // gets 20.
        uint64_t port = (t + i) % 2 ? a.port : b.port;
        auto [res, err] = call(port, "GET", "api/echo", std::nullopt, "req-" + std::to_string(t) + "-" + std::to_string(i));
        if (res && res->StatusCode == 200) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 40);
  for (Sim* s : {&a, &b}) {
    auto echoes = s->Calls("api/echo");
    EXPECT_EQ(echoes.size(), 20u);
    for (const auto& c : echoes) {
      EXPECT_TRUE(c["session_ok"]);
      // rfind with position 0 tests for a prefix.
      EXPECT_EQ(c["request_id"].get<std::string>().rfind("req-", 0), 0u);
    }
    // Several threads may find no session at the same moment and each log in, so the bound is one
    // login per thread and not one in total.
    EXPECT_LE(s->Calls("api/login").size(), 8u);
    EXPECT_FALSE(readCache(s->port).Cookies.empty());
  }
}

// A call reuses the connection the last call to the same port left open, however many other
// controllers were called in between: the connections of one port's handles are their own,
// never in a pool that other ports' calls (on other threads) close connections of.
TEST_F(Connector, EachPortKeepsItsConnectionWhileOthersAreCalled) {
  constexpr int kSims = 8;  // more than libcurl keeps open per pool
  std::vector<std::unique_ptr<Sim>> sims;
  for (int s = 0; s < kSims; ++s) sims.push_back(std::make_unique<Sim>());
  // Each port's second call comes after calls to the seven others, which is when a shared pool
  // would have closed its connection.
  for (int round = 0; round < 2; ++round)
    for (const auto& s : sims) ASSERT_TRUE(call(s->port, "GET", "api/echo").value);
  for (const auto& s : sims) {
    auto echoes = s->Calls("api/echo");
    ASSERT_EQ(echoes.size(), 2u);
    // The client's port number identifies the TCP connection: the same number on both calls means
    // that it was kept and reused.
    EXPECT_EQ(echoes[0]["client_port"], echoes[1]["client_port"]) << "port " << s->port;
  }
}

// The scheduler's pools call hundreds of controllers at once: many threads, each on its own
// ports, their connections opened, kept, reused and closed side by side. A connection of one
// thread must never be touched by another (a crash or a corrupted heap when it is).
TEST_F(Connector, ManyThreadsOnManyPortsEachGetTheirOwnAnswers) {
  constexpr int kSims = 6, kThreads = 24, kCalls = 60;
  std::vector<std::unique_ptr<Sim>> sims;
  for (int s = 0; s < kSims; ++s) sims.push_back(std::make_unique<Sim>());
  std::atomic<int> ok{0};
  std::vector<std::string> wrong;
  std::mutex wrongMu;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // As 7 % 6 is 1, thread t starts at simulator t % 6 and moves on by one with each call, so
        // every thread visits all six and shares each with other threads.
        const Sim& sim = *sims[(t * 7 + i) % kSims];
        std::string rid = "req-" + std::to_string(t) + "-" + std::to_string(i);
        // The ID travels both in the query and as the request ID. The echo returns the query, so
        // an answer that belongs to another thread's call is noticed.
        auto [res, err] = call(sim.port, "GET", "api/echo?n=" + rid, std::nullopt, rid);
        // Parsing without exceptions: one that escaped from a thread would end the whole test
        // process. A body that does not parse fails the is_object() check and is recorded as
        // wrong.
        auto body = res ? Json::parse(res->Body, nullptr, false) : Json();
        if (res && res->StatusCode == 200 && body.is_object() && body["query"] == Json({{"n", {rid}}})) {
          ++ok;
        } else {
          std::lock_guard<std::mutex> g(wrongMu);
          wrong.push_back(rid + ": " + (res ? std::to_string(res->StatusCode) + " " + res->Body : err.Text()));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads * kCalls);
  // Five examples are enough to diagnose a failure; up to 1440 could have gone wrong.
  for (size_t i = 0; i < wrong.size() && i < 5; ++i) ADD_FAILURE() << wrong[i];
  size_t echoes = 0;
  for (const auto& s : sims) echoes += s->Calls("api/echo").size();
  // 24 threads x 60 calls = 1440. A larger number would mean that some calls were answered only
  // after a second attempt.
  EXPECT_EQ(echoes, size_t(kThreads * kCalls));  // each call asked once
}

}  // namespace

namespace {

TEST_F(Connector, AnAnswerBeyondTheSizeLimitIsAFailedCallAskedOnce) {
  Sim sim;
  // 1 MiB is 1048576 bytes, the number expected in the error text. A nesting depth of 500000 gives
  // two bytes per level, 1000000 in all, and stays below it.
  confs::Conf.MaxQuenlorAnswerMB = 1;
  // An endless chunked list and a declared length beyond the limit; a body just below it passes.
  struct Case {
    Json fault;
    bool fails;
  } cases[] = {
      {{{"kind", "endless_list"}, {"path", "api/nodes"}}, true},
      {{{"kind", "deep_nesting"}, {"path", "api/nodes"}, {"depth", 600000}}, true},  // 1.2 MB, declared
      {{{"kind", "deep_nesting"}, {"path", "api/nodes"}, {"depth", 500000}}, false},  // 1,000,000 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault.dump());
    sim.Ctl("DELETE", "calls");
    sim.Fault(c.fault);
    auto [res, err] = call(sim.port, "GET", "api/nodes");
    if (c.fails) {
      EXPECT_FALSE(res);
      EXPECT_NE(err.Text().find("the answer is larger than 1048576 bytes"), std::string::npos) << err.Text();
    } else {
      ASSERT_TRUE(res) << err.Text();
      EXPECT_EQ(res->Body.size(), 1000000u);
    }
    // A failed read is normally tried again, but an answer that is too large would be so the
    // second time as well, so one request is all that may arrive.
    EXPECT_EQ(sim.Calls("api/nodes").size(), 1u);  // not asked again
    // Removes the fault so that it cannot also act on the next case, which uses the same path.
    sim.ClearFaults();
  }
  // SetUp does not set this limit, so it is put back here for the tests that follow.
  confs::Conf.MaxQuenlorAnswerMB = peer::kDefaultAnswerMB;
}

}  // namespace

namespace {


// What a controller receives: its own method and body, and exactly these headers in this order
// (libcurl's Host and Accept, the session's cookies, the request ID, a length where a body goes);
// no form content type, no Expect, nothing left over from the login on the same handle.
TEST_F(Connector, EachRequestCarriesExactlyItsHeaders) {
  Sim sim;
  using Heads = std::vector<std::pair<std::string, std::string>>;
  const std::string host = "localhost:" + std::to_string(sim.port);
  struct Case {
    const char* method;
    std::optional<std::string> body;
    // No value means that the header must be missing altogether, which differs from "0": POST and
    // PATCH without a body announce a length of zero, while GET, DELETE and HEAD send no length.
    std::optional<std::string> length;  // the Content-Length sent
  } cases[] = {
      {"GET", std::nullopt, std::nullopt}, {"GET", "q", "1"},          {"POST", R"({"a":1})", "7"},
      {"POST", std::nullopt, "0"},         {"PUT", "x", "1"},           {"PATCH", std::nullopt, "0"},
      {"DELETE", std::nullopt, std::nullopt}, {"DELETE", "b", "1"},    {"HEAD", std::nullopt, std::nullopt},
  };
  // Does the login beforehand, so that each case below produces exactly one call and the login's
  // own headers can be checked separately.
  ASSERT_TRUE(call(sim.port, "GET", "api/echo", std::nullopt, "req-login").value);
  auto login = sim.Calls("api/login");
  ASSERT_EQ(login.size(), 1u);
  std::string session;
  for (const auto& ck : readCache(sim.port).Cookies)
    if (ck.Name == "quenlor_session") session = ck.Value;
  ASSERT_FALSE(session.empty());
  // A list of pairs becomes a JSON array of two-element arrays, so the comparison covers order,
  // spelling and any extra header. The length is that of the login body and changes with the
  // credentials.
  EXPECT_EQ(login[0]["headers"], Json(Heads{{"Host", host},
                                            {"Accept", "*/*"},
                                            {"Content-Type", "application/json"},
                                            {"Request_id", "req-login"},
                                            {"Content-Length", "46"}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.body.value_or("<none>"));
    sim.Ctl("DELETE", "calls");
    // The result is ignored on purpose, as the checks concern what the controller received.
    call(sim.port, c.method, "api/echo", c.body, "req-wire");
    auto calls = sim.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["method"], c.method);
    EXPECT_EQ(calls[0]["body"], c.body.value_or(""));
    Heads want{{"Host", host},
               {"Accept", "*/*"},
               {"Cookie", "quenlor_session=" + session + "; quenlor_user=admin"},
               {"Request_id", "req-wire"}};
    // Added last because the length is expected after the request ID.
    if (c.length) want.emplace_back("Content-Length", *c.length);
    EXPECT_EQ(calls[0]["headers"], Json(want));
  }
}

TEST(DotSegments, APathWithOneIsNeverBuilt) {
  // Percent-encoded dots count as dots, but "%2F" does not split a segment, so "..%2F..%2Fapi" is
  // one harmless name. Three dots are a name too. The query is cut off first: "%2E?force=1" is
  // caught, while the dots in "n1?x=/../" are ignored.
  struct Case {
    const char* path;
    bool dot;
  } cases[] = {
      {"api/nodes/n1", false},         {"api/nodes/..%2F..%2Fapi", false}, {"api/nodes/...", false},
      {"api/nodes/a.b", false},        {"api/nodes/", false},              {"api/nodes/..", true},
      {"api/nodes/./action", true},    {"api/nodes/%2e%2E/x", true},       {"api/nodes/.%2e", true},
      {"api/nodes/%2E?force=1", true}, {"api/nodes/n1?x=/../", false},     {"../api", true},
  };
  uxlog::RequestLog ctx("req-dots", "");
  auto conn = peer::NewQuenlorConnectCtrl(ctx);
  for (const auto& c : cases) {
    EXPECT_EQ(peer::HasDotSegment(c.path), c.dot) << c.path;
    // The request is built but not sent, so port 7000 needs no listener. DELETE is a valid method,
    // which leaves the path as the reason for a null.
    EXPECT_EQ(conn->HttpRequestRetry("DELETE", c.path, 7000) == nullptr, c.dot) << c.path;
  }
}

}  // namespace
