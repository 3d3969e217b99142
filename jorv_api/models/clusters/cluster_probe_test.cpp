// The cluster probe against a simulated controller: its status transitions, the primary
// node's addresses, the node mirror it feeds, and its lock.
#include "models/clusters/cluster_probe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "peer/testing/cluster_sim_fixture.hpp"
#include "peer/controller_call.hpp"

namespace models {
namespace {

using Json = nlohmann::json;

class Probe : public peer::testing::ClusterSimTest {
 protected:
  void SetUp() override {
    ClusterSimTest::SetUp();
    ProbeHooks() = {};
  }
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
  int assigned = 0;
  ProbeHooks().assign = [&](app::Context&, uint32_t, uint32_t) {
    ++assigned;
    return base::Error();
  };
  for (bool pending : {true, false}) {
    auto cl = StoredCluster("disabled");
    cl.PendingApproval = pending, cl.GeneralStorageProviderID = 7;
    ASSERT_FALSE(cl.Update(h()));
    UpdateClusters(*ctx, cl);
    EXPECT_EQ(Reread(cl.ID).Status, "enabled");
  }
  EXPECT_EQ(assigned, 1);
}

TEST_F(Probe, AFailedAssignmentDropsTheProviderAndStillEnables) {
  ProbeHooks().assign = [&](app::Context&, uint32_t, uint32_t id) {
    // The probe gave up its lock for the call.
    auto* mu = &peer::ClusterMutex(id);
    EXPECT_TRUE(mu->try_lock());
    mu->unlock();
    return base::Error("provider refused");
  };
  auto cl = StoredCluster("disabled");
  cl.GeneralStorageProviderID = 7;
  ASSERT_FALSE(cl.Update(h()));
  UpdateClusters(*ctx, cl);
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
  ProbeHooks().deassignInconsistent = [&](app::Context&, std::optional<uint32_t>, uint32_t id) {
    db::Cluster gone;
    gone.ID = id;
    EXPECT_FALSE(gone.Delete(h()));
    return base::Error();
  };
  sim().SetState({{"nodes", Json::array({NodeEntry("n-1", "g-1")})}});
  auto cl = StoredCluster("disabled");
  UpdateClusters(*ctx, cl);
  auto [rows, err] = db::GetClusters(h());
  EXPECT_TRUE(rows.empty());
  EXPECT_TRUE(Nodes(cl.ID).empty());
  EXPECT_TRUE(Nodes(0).empty());
}

}  // namespace
}  // namespace models
