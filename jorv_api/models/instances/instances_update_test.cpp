// The VMs of a cluster around an update: the shut-off marks exactly the running VMs and fails
// after every stop has ended when one of them did not stop; the start-up starts exactly the
// marked VMs (one retry for a failed start) and the reset after a given-up update starts those
// that did stop.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "app/jobs.hpp"
#include "peer/testing/cluster_sim_fixture.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "models/instances/instances.hpp"

namespace models {
namespace {

class InstancesUpdateTest : public peer::testing::ClusterSimTest {
 protected:
  void SetUp() override {
    ClusterSimTest::SetUp();
    savedStop_ = StopInstanceAndWaitShutoff();
    cluster_ = StoredCluster("enabled");
    db::ResourceGroup rg;
    rg.Name = "g", rg.ClusterID = cluster_.ID, rg.QuenlorID = 7;
    ASSERT_FALSE(rg.Create(h()));
    rg_ = rg.ID;
  }
  void TearDown() override {
    // The pulls started by the starts run on the job pool: let them end before the database goes.
    for (int i = 0; i < 200 && app::Jobs().Running() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    StopInstanceAndWaitShutoff() = savedStop_;
    ClusterSimTest::TearDown();
  }

  // A VM row, and the same VM on the simulated controller (so a pull keeps its row).
  uint32_t VM(uint32_t qid, const std::string& state, bool marked = false) {
    db::Instance row;
    row.Name = "vm" + std::to_string(qid), row.ClusterID = cluster_.ID, row.QuenlorID = qid;
    row.UUID = "u-" + std::to_string(qid), row.ResourceGroupID = rg_, row.State = state;
    row.ActiveBeforeUpdate = marked;
    EXPECT_FALSE(row.Create(h()));
    simVMs_.push_back({{"name", row.Name}, {"id", qid}, {"uuid", row.UUID}, {"resource_group_id", 7},
                       {"state", state}, {"networks", json::array()}});
    sim().SetState({{"instances", simVMs_}, {"instance_transition_delay", 0}});
    return row.ID;
  }
  bool Marked(uint32_t id) {
    auto [row, err] = db::GetInstanceByID(h(), id);
    EXPECT_FALSE(err) << err.Text();
    return row.ActiveBeforeUpdate;
  }
  size_t Starts(uint32_t qid) { return sim().Calls("api/instances/" + std::to_string(qid) + "/start", "PUT").size(); }

  db::Cluster cluster_;
  uint32_t rg_ = 0;
  json simVMs_ = json::array();

 private:
  StopAndWaitFunc savedStop_;
};

TEST_F(InstancesUpdateTest, ShutOffMarksTheRunningVMsAndWaitsForEveryStop) {
  const uint32_t a = VM(1, "ACTIVE"), b = VM(2, "ACTIVE"), c = VM(3, "ACTIVE"), off = VM(4, "SHUTOFF");
  std::mutex mu;
  std::set<uint32_t> stopped;
  StopInstanceAndWaitShutoff() = [&](app::Context&, uint32_t rgID, uint32_t id, std::string_view role) -> base::Error {
    EXPECT_EQ(rgID, rg_);
    EXPECT_EQ(role, "admin");
    // The failing stop ends last: the shut-off must still wait for it.
    if (id == b) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::lock_guard<std::mutex> g(mu);
    stopped.insert(id);
    return id == b ? base::Error("Instance ID 2 in state ACTIVE after 600 seconds.") : base::Error{};
  };
  auto err = NewInstanceCtrl(*ctx).ShutOffClusterInstancesForUpdate(cluster_.ID);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Some VMs did not shut off for cluster Update.");
  EXPECT_EQ(stopped, (std::set<uint32_t>{a, b, c}));
  EXPECT_TRUE(Marked(a) && Marked(b) && Marked(c));
  EXPECT_FALSE(Marked(off));
}

TEST_F(InstancesUpdateTest, ShutOffWithoutRunningVMsAndOnADisabledCluster) {
  const uint32_t off = VM(4, "SHUTOFF");
  int calls = 0;
  StopInstanceAndWaitShutoff() = [&](app::Context&, uint32_t, uint32_t, std::string_view) -> base::Error {
    ++calls;
    return {};
  };
  EXPECT_FALSE(NewInstanceCtrl(*ctx).ShutOffClusterInstancesForUpdate(cluster_.ID));
  const uint32_t on = VM(5, "ACTIVE");
  cluster_.Status = "disabled";
  ASSERT_FALSE(db::updateFields(h(), cluster_, "cluster", {"Status"}));
  auto err = NewInstanceCtrl(*ctx).ShutOffClusterInstancesForUpdate(cluster_.ID);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Cluster is not enabled.");
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(Marked(on) || Marked(off));
}

TEST_F(InstancesUpdateTest, StartUpStartsExactlyTheMarkedVMsAndRetriesAFailedStartOnce) {
  const uint32_t a = VM(1, "SHUTOFF", true), b = VM(2, "SHUTOFF", true), idle = VM(3, "SHUTOFF");
  // VM 2's starts are refused by the controller.
  sim().SetState({{"instance_refusals", {{"2", {{"code", 9}, {"message", "no"}, {"errors", json::array()}}}}}});
  NewInstanceCtrl(*ctx).StartupActiveBeforeUpdateInstances(cluster_.ID);
  EXPECT_EQ(Starts(1), 1u);
  EXPECT_EQ(Starts(2), 2u);
  EXPECT_EQ(Starts(3), 0u);
  EXPECT_FALSE(Marked(a));
  // Its start never went through: it is still known to have been running.
  EXPECT_TRUE(Marked(b));
  EXPECT_FALSE(Marked(idle));
}

TEST_F(InstancesUpdateTest, ResetStartsTheVMsThatDidStopAndClearsEveryMark) {
  const uint32_t stopped = VM(1, "SHUTOFF", true), running = VM(2, "ACTIVE", true), idle = VM(3, "SHUTOFF");
  NewInstanceCtrl(*ctx).resetActiveBeforeUpdateFlagInstances(cluster_.ID);
  EXPECT_EQ(Starts(1), 1u);
  EXPECT_EQ(Starts(2), 0u);
  EXPECT_EQ(Starts(3), 0u);
  EXPECT_FALSE(Marked(stopped) || Marked(running) || Marked(idle));
}

}  // namespace
}  // namespace models
