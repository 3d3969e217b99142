// The cluster probe against a simulated controller: its status transitions, the primary
// node's addresses, the node mirror it feeds, the storage provider repair it asks the
// controller for, and its lock.
#include "models/clusters/cluster_probe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "db/providers/provider.hpp"
#include "mycrypto/test_keys.hpp"
#include "peer/testing/bounded_call.hpp"
#include "peer/testing/cluster_sim_fixture.hpp"
#include "peer/controller_call.hpp"

namespace models {
namespace {

using Json = nlohmann::json;

class Probe : public peer::testing::ClusterSimTest {
 protected:
  // A general storage provider; the attach hands its access key to the controller encrypted
  // under the server's public key.
  uint32_t StoredProvider() {
    keys_ = std::make_unique<mycrypto::testing::KeyPair>();
    confs::Conf.PublicKeyForEncryption = keys_->publicPath.string();
    confs::Conf.PrivateKeyForDecryption = keys_->privatePath.string();
    db::Provider p;
    p.Mode = db::ProviderModeText(db::ProviderMode::GeneralStorage), p.Type = "S3", p.Name = "backups";
    p.Details = Json{{"access_key_id", "AKID"}, {"secret_access_key", "stored-secret"}, {"bucket", "b"}}.dump();
    EXPECT_FALSE(p.Create(h()));
    return p.ID;
  }
  // The provider calls take the cluster's lock themselves before they call the controller: a
  // probe that kept its lock would wait for itself, and their calls arriving show it gave it up.
  static constexpr const char* kKeptLock = "the probe kept the cluster's lock for the provider repair";
  void ProbeBounded(const db::Cluster& cl) {
    peer::testing::Bounded([&] { UpdateClusters(*ctx, cl); }, kKeptLock);
  }
  // Waits (about a minute at most) until the simulator has recorded a call of that method and path.
  bool WaitForCall(const std::string& path, const std::string& method) {
    for (int i = 0; i < 6000; ++i) {
      if (!sim().Calls(path, method).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::unique_ptr<mycrypto::testing::KeyPair> keys_;
};

TEST_F(Probe, StatusTransitions) {
  struct Case {
    const char* before;
    Json fault;  // null: the controller answers the node list
    const char* after;
    bool mirrored;
  } cases[] = {
      {"enabled", {{"kind", "drop"}, {"path", "api/nodes"}, {"times", 0}}, "disabled", false},
      {"enabled", {{"kind", "error"}, {"path", "api/nodes"}, {"status", 503}}, "disabled", false},
      {"disabled", {{"kind", "drop"}, {"path", "api/nodes"}, {"times", 0}}, "disabled", false},
      {"Deleting Assets", {{"kind", "error"}, {"path", "api/nodes"}, {"status", 500}}, "Deleting Assets", false},
      {"disabled", nullptr, "enabled", true},
      {"Migrating", nullptr, "enabled", true},
      {"Deleting Cluster", nullptr, "enabled", true},
      {"enabled", nullptr, "enabled", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.before) + (c.fault.is_null() ? " answered" : " " + c.fault.dump()));
    sim().Reset();
    sim().SetState({{"nodes", Json::array({NodeEntry("n-1", "g-1")})}});
    if (!c.fault.is_null()) sim().Fault(c.fault);
    auto cl = StoredCluster(c.before);
    UpdateClusters(*ctx, cl);
    auto now = Reread(cl.ID);
    EXPECT_EQ(now.Status, c.after);
    EXPECT_EQ(Nodes(cl.ID).size(), c.mirrored ? 1u : 0u);
    // Every call carries the request's ID.
    for (const auto& call : sim().Calls("api/nodes")) EXPECT_EQ(call["request_id"], "req-test");
  }
}

TEST_F(Probe, PrimaryAddressesOnlyWhenTheClusterComesIntoService) {
  sim().SetState({{"nodes", Json::array({NodeEntry("n-2", "g-2", "secondary"), NodeEntry("n-1", "g-1")})}});
  struct Case {
    const char* status;
    const char* host;
    std::string ip, mac;
  } cases[] = {
      {"disabled", "orvella", "10.0.0.1", "02:00:00:00:00:1"},
      {"enabled", "orvella", "old-ip", "old-mac"},  // already in service: not refreshed
      {"disabled", "aws", "old-ip", "old-mac"},     // AWS clusters keep theirs
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + c.host);
    auto cl = StoredCluster(c.status);
    cl.Host = c.host, cl.QuenlorIP = "old-ip", cl.PrimaryMacAddress = "old-mac";
    ASSERT_FALSE(cl.Update(h()));
    UpdateClusters(*ctx, cl);
    auto now = Reread(cl.ID);
    EXPECT_EQ(now.Status, "enabled");
    EXPECT_EQ(now.QuenlorIP, c.ip);
    EXPECT_EQ(now.PrimaryMacAddress, c.mac);
  }
}

TEST_F(Probe, ABodyThatIsNoNodeListEnablesAndChangesNoNode) {
  auto cl = StoredCluster("enabled");
  sim().SetState({{"nodes", Json::array({NodeEntry("n-1", "g-1")})}});
  UpdateClusters(*ctx, cl);
  ASSERT_EQ(Nodes(cl.ID).size(), 1u);
  Exec("UPDATE clusters SET status = 'disabled' WHERE id = " + std::to_string(cl.ID));
  sim().Fault({{"kind", "not_json"}, {"path", "api/nodes"}});
  UpdateClusters(*ctx, cl);
  EXPECT_EQ(Reread(cl.ID).Status, "enabled");
  EXPECT_EQ(Nodes(cl.ID).size(), 1u);
}

TEST_F(Probe, AssignsNoProviderToAClusterPendingApproval) {
  const uint32_t provider = StoredProvider();
  for (bool pending : {true, false}) {
    SCOPED_TRACE(pending ? "pending" : "approved");
    sim().ForgetCalls();
    auto cl = StoredCluster("disabled");
    cl.PendingApproval = pending, cl.GeneralStorageProviderID = provider;
    ASSERT_FALSE(cl.Update(h()));
    ProbeBounded(cl);
    auto now = Reread(cl.ID);
    EXPECT_EQ(now.Status, "enabled");
    EXPECT_EQ(now.GeneralStorageProviderID, provider);
    auto attaches = sim().Calls("api/storage_provider", "POST");
    ASSERT_EQ(attaches.size(), pending ? 0u : 1u);
    if (pending) {
      EXPECT_FALSE(now.QuenlorGeneralStorageProviderID.has_value());
    } else {
      EXPECT_EQ(attaches[0]["request_id"], "req-test");
      EXPECT_EQ(Json::parse(attaches[0]["body"].get<std::string>())["details"]["bucket"], "b");
      EXPECT_EQ(now.QuenlorGeneralStorageProviderID, 41u);  // the controller's ID of it
    }
  }
}

TEST_F(Probe, AFailedAssignmentDropsTheProviderAndStillEnables) {
  const uint32_t provider = StoredProvider();
  sim().Fault({{"kind", "error"}, {"method", "POST"}, {"path", "api/storage_provider"}});
  auto cl = StoredCluster("disabled");
  cl.GeneralStorageProviderID = provider;
  ASSERT_FALSE(cl.Update(h()));
  ProbeBounded(cl);
  EXPECT_EQ(sim().Calls("api/storage_provider", "POST").size(), 1u);
  auto now = Reread(cl.ID);
  EXPECT_EQ(now.Status, "enabled");
  EXPECT_FALSE(now.GeneralStorageProviderID.has_value());
}

TEST_F(Probe, AClusterDeletedWhileTheProbeWaitsIsNotWritten) {
  sim().SetState({{"nodes", Json::array({NodeEntry("n-1", "g-1")})}});
  auto cl = StoredCluster("disabled");
  std::thread probe;
  {
    peer::ClusterLock held(cl.ID);
    probe = std::thread([&] { UpdateClusters(*ctx, cl); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(sim().Calls("api/nodes").empty());  // no call before the lock is had
    ASSERT_FALSE(cl.Delete(h()));
  }
  probe.join();
  auto [rows, err] = db::GetClusters(h());
  EXPECT_TRUE(rows.empty());  // no row brought back or inserted
  EXPECT_TRUE(Nodes(cl.ID).empty());
  EXPECT_TRUE(Nodes(0).empty());
}

TEST_F(Probe, AClusterDeletedWhileTheLockIsGivenUpIsNotWritten) {
  sim().SetState({{"nodes", Json::array({NodeEntry("n-1", "g-1")})}});
  // The repair's first call, made without the probe's lock, is held while the row goes.
  sim().Fault({{"kind", "hold"}, {"method", "GET"}, {"path", "api/storage_provider"}});
  auto cl = StoredCluster("disabled");
  std::thread probe([&] { UpdateClusters(*ctx, cl); });
  if (!WaitForCall("api/storage_provider", "GET")) {
    ADD_FAILURE() << "stuck: " << kKeptLock;
    probe.detach();
    return;
  }
  EXPECT_FALSE(cl.Delete(h()));
  sim().Ctl("POST", "release");
  probe.join();
  auto [rows, err] = db::GetClusters(h());
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(Nodes(cl.ID).empty());
  EXPECT_TRUE(Nodes(0).empty());
}

}  // namespace
}  // namespace models
