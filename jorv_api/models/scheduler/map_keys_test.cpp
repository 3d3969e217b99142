/*
 * Tests the redaction of secrets on plain strings, and the update of the token's allowed URLs
 * against a small HTTP server on the loopback address. That server records each call and answers
 * with a status the test can change. The fixture points the global configuration at it and fills
 * the info table through database rows, so the real request path runs from lookup to answer.
 */
#include "models/scheduler/map_keys.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "confs/confs.hpp"
#include "db/db_test_fixture.hpp"
#include "db/clusters/info.hpp"
#include "web/web.hpp"

namespace models {
namespace {

// The cases cover a value ended by a colon, one ended by an ampersand, and a bare secret without a
// parameter name, which only the pass over the secret's own text can catch.
TEST(RedactSecret, TakesTheSecretOutOfEveryText) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"POST http://m/tokens/v2/acct?access_token=sk.abc: Connection refused",
       "POST http://m/tokens/v2/acct?access_token=REDACTED: Connection refused"},
      {"http://m/x?a=1&access_token=sk.abc&b=2", "http://m/x?a=1&access_token=REDACTED&b=2"},
      {"token sk.abc seen twice: sk.abc", "token REDACTED seen twice: REDACTED"},
      {"nothing secret here", "nothing secret here"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactSecret(c.in, "sk.abc"), c.want) << c.in;
  // With no secret configured, the parameter's value is still replaced.
  EXPECT_EQ(RedactSecret("access_token=other", ""), "access_token=REDACTED");
}

// The map service's token change, as the server expects it to answer.
class MapService {
 public:
  MapService() {
    root_.Handle("PATCH", "/tokens/v2/{account}/{id}", [this](web::Response& w, web::Request& r) {
      // The handler runs on the server's side while the test waits for its answer, so the call is
      // already recorded when the update returns.
      std::lock_guard<std::mutex> g(mu_);
      calls.push_back({r.path, r.Query("access_token"), r.body});
      w.WriteHeader(status);
      w.Write("{}");
    });
    web::ServerOptions o;
    o.address = "127.0.0.1";
    o.log = [](const std::string&) {};
    server_ = std::make_unique<web::Server>(root_, o);
    // Listening comes before the thread starts, so the port is settled and connections are
    // accepted by the time URL() is used.
    if (!server_->Listen().empty()) throw std::runtime_error("listen");
    thread_ = std::thread([this] { server_->Serve(); });
  }
  ~MapService() {
    // Serve runs in the thread until the server is stopped; joining first would wait forever.
    server_->Stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_->Port()) + "/tokens/v2/"; }

  struct Call {
    std::string path, secret, body;
  };
  std::vector<Call> calls;
  int status = 200;

 private:
  std::mutex mu_;
  web::Router root_;
  std::unique_ptr<web::Server> server_;
  std::thread thread_;
};

class WhitelistUpdate : public db::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // The configuration is global, so it is saved here and put back in TearDown to keep these
    // values out of other tests.
    saved_ = confs::Conf;
    confs::Conf.ClusterMapAPIURL = maps.URL();
    confs::Conf.ClusterMapUsername = "acct";
    confs::Conf.ClusterMapAccessToken = "sk.secret-1";
    confs::Conf.AWSMetaURL = "http://127.0.0.1:9";  // no cloud metadata, no public address
    confs::Conf.EthID = "no-such-if0";
  }
  void TearDown() override { confs::Conf = saved_; }
  void AddInfo(const std::string& name, const std::string& value) {
    db::Info i;
    i.Name = name;
    i.Value = value;
    ASSERT_FALSE(i.Create(h()));
  }
  MapService maps;
  confs::Configuration saved_;
  app::Context ctx = app::Context::Job("req-map");
};

TEST_F(WhitelistUpdate, SendsTheCurrentAddressesToTheStoredToken) {
  // Without a stored token ID nothing is sent.
  EXPECT_EQ(UpdateWhitelistUrlsToMapBoxToken(ctx).Text(), "No Value found for key: MapBoxTokenID");
  EXPECT_TRUE(maps.calls.empty());

  AddInfo("UUID", "11111111-2222-4333-8444-555555555555");
  AddInfo("MapBoxTokenID", "tk9");
  AddInfo("domain", "jorv.example.org");
  EXPECT_FALSE(UpdateWhitelistUrlsToMapBoxToken(ctx));
  ASSERT_EQ(maps.calls.size(), 1u);
  EXPECT_EQ(maps.calls[0].path, "/tokens/v2/acct/tk9");
  EXPECT_EQ(maps.calls[0].secret, "sk.secret-1");
  auto body = nlohmann::json::parse(maps.calls[0].body);
  EXPECT_EQ(body["note"], "11111111-2222-4333-8444-555555555555");
  // The domain row is the only source of an address in this setup, so the list holds that one
  // entry.
  EXPECT_EQ(body["allowedUrls"], nlohmann::json::array({"jorv.example.org"}));
  EXPECT_EQ(body["scopes"].size(), confs::Conf.ClusterMapTokenScopes.size());

  // The service answers, but outside 200 to 299: this is the status check's error, not a transport
  // failure.
  maps.status = 422;
  EXPECT_EQ(UpdateWhitelistUrlsToMapBoxToken(ctx).Text(), "Failed to update Map box token.");
}

}  // namespace
}  // namespace models
