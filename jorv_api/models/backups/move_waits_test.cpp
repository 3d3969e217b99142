// The deletion and creation waits against a simulated controller: their refusals and time-outs
// with the texts users see in alerts, and the find-or-create of a move flavor. The pause runs
// the instance pull, as the scheduler would between two polls.
#include <gtest/gtest.h>

#include "app/test_clock.hpp"
#include "peer/testing/cluster_sim_fixture.hpp"
#include "db/storage/flavor.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "models/backups/move_waits.hpp"

namespace models {
namespace {

// One stored cluster with one VM and one flavor of the same sizes. Tests steer the waits through
// two members: pulls_ stops the mirror from following the controller, and beforePull_ changes the
// controller just before a pull.
class MoveWaitsTest : public peer::testing::ClusterSimTest {
 protected:
  void SetUp() override {
    ClusterSimTest::SetUp();
    savedConf_ = confs::Conf;
    // Creation thus reads at 10, 20 and 30 seconds, and deletion at 0, 10, 20 and 30.
    confs::Conf.UpdateStatsPeriodSeconds = 10;
    confs::Conf.CreateInstanceTimeout = 30;
    confs::Conf.DeleteInstanceTimeout = 30;
    cl_ = StoredCluster("enabled");
    db::ResourceGroup rg;
    rg.Name = "g", rg.ClusterID = cl_.ID, rg.QuenlorID = 7;
    ASSERT_FALSE(rg.Create(h()));
    rg_ = rg.ID;
    sim().SetState({{"instance_transition_delay", 0},
                    {"instances", json::array({{{"name", "vm1"}, {"id", 11}, {"uuid", "u-11"},
                                                {"resource_group_id", 7}, {"state", "SHUTOFF"},
                                                {"memory_mb", 1024}, {"vcpus", 1}, {"root_disk_gb", 8},
                                                {"networks", json::array()}}})}});
    db::Instance vm;
    // Mirrors the simulated VM 11, so a pull finds the two in agreement until a test changes one.
    vm.Name = "vm1", vm.ClusterID = cl_.ID, vm.QuenlorID = 11, vm.ResourceGroupID = rg_, vm.State = "SHUTOFF";
    vm.MemoryMB = 1024, vm.VCPUs = 1, vm.RootDiskInGB = 8;
    ASSERT_FALSE(vm.Create(h()));
    vm_ = vm.ID;
    db::Flavor fl;
    // Has the VM's exact sizes, so the flavor search finds it. It is stored as a row and not added
    // to the simulator's state, which is why that list can end up empty in the last test.
    fl.ClusterID = cl_.ID, fl.QuenlorID = 3, fl.Name = "small", fl.MemoryMB = 1024, fl.VCPUs = 1, fl.RootDiskInGB = 8;
    ASSERT_FALSE(fl.Create(h()));
    flavor_ = fl.ID;
    clock_.pause = [this](std::chrono::milliseconds) {
      ++pauses_;
      // Runs ahead of the pull, so the pull mirrors the changed state and not the one the
      // controller first gave.
      if (beforePull_) beforePull_();
      if (pulls_) instanceCtrl(*ctx).UpdateInstancesForCluster(cl_.ID);
    };
  }
  void TearDown() override {
    confs::Conf = savedConf_;
    ClusterSimTest::TearDown();
  }
  base::Result<CreatedVM> Create() {
    instanceCtrl ic(*ctx);
    return CreateInstanceAndWaitActive(ic, "admin", "vm2", cl_.ID, 40, flavor_, rg_, "ds-root", {});
  }

  db::Cluster cl_;
  uint32_t rg_ = 0, vm_ = 0, flavor_ = 0;
  int pauses_ = 0;
  bool pulls_ = true;
  std::function<void()> beforePull_;

 private:
  app::TestClock clock_;
  confs::Configuration savedConf_;
};

TEST_F(MoveWaitsTest, DeletionEndsWhenThePullHasRemovedTheRow) {
  instanceCtrl ic(*ctx);
  EXPECT_FALSE(DeleteInstanceAndWaitDisappear(ic, rg_, vm_, "admin"));
  // The first read still finds the row; the pull in the one pause removes it, and the second read
  // ends the wait.
  EXPECT_EQ(pauses_, 1);
  EXPECT_EQ(sim().Calls("api/instances/11", "DELETE").size(), 1u);
}

TEST_F(MoveWaitsTest, DeletionFailures) {
  instanceCtrl ic(*ctx);
  // The failures share one VM: this role is turned away before a request is sent, and the refusal
  // after it leaves the VM in place.
  EXPECT_EQ(DeleteInstanceAndWaitDisappear(ic, rg_, vm_, "nobody").Text(),
            "User with Role:nobodydoes not have access on the RG");
  sim().SetState({{"instance_refusals", {{"11", {{"code", 6203}, {"message", "VM is locked"}}}}}});
  EXPECT_EQ(DeleteInstanceAndWaitDisappear(ic, rg_, vm_, "admin").Text(), "Failed to delete VM, error: VM is locked");
  sim().SetState({{"instance_refusals", json::object()}});
  // The controller now accepts the deletion, but without pulls the row stays, so the wait runs to
  // its limit of 30 in three pauses.
  pulls_ = false;
  EXPECT_EQ(DeleteInstanceAndWaitDisappear(ic, rg_, vm_, "admin").Text(),
            "Instance ID " + std::to_string(vm_) + " still on the cluster " + std::to_string(cl_.ID) +
                " after 30 seconds.");
}

TEST_F(MoveWaitsTest, CreationSendsTheControllersIDsAndWaitsForActive) {
  auto [made, err] = Create();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_NE(made.ID, 0u);
  auto body = sim().State()["created_instances"][0];
  // 3 is the controller's ID from the flavor row, not the database ID that Create passes. The
  // image ID 40 goes through as given.
  EXPECT_EQ(body["flavor_id"], 3);
  EXPECT_EQ(body["image_id"], 40);
  EXPECT_EQ(body["resource_group_id"], 7);
  // No interfaces are sent as an empty array, not as null.
  EXPECT_EQ(body["networks"], json::array());
  EXPECT_EQ(db::GetInstanceByID(h(), made.ID).value.State, "ACTIVE");
}

TEST_F(MoveWaitsTest, CreationFailsOnErrorAndWhenTheVMNeverShows) {
  // The controller's VM turns to ERROR before the first pull mirrors it.
  beforePull_ = [this] {
    auto vms = sim().State()["instances"];
    for (auto& v : vms)
      if (v["name"] == "vm2") v["state"] = "ERROR";
    sim().SetState({{"instances", vms}});
  };
  auto [bad, err] = Create();
  ASSERT_TRUE(err);
  // 10 seconds is a single pause: the wait stops at the first ERROR it reads instead of going on
  // to 30.
  EXPECT_NE(err.Text().find("went into ERROR state after 10 seconds."), std::string::npos) << err.Text();
  EXPECT_NE(bad.QuenlorID, 0u);

  beforePull_ = nullptr;
  pulls_ = false;
  // This VM never gets a row, so the message falls back to the controller's ID.
  auto [never, nerr] = Create();
  ASSERT_TRUE(nerr);
  EXPECT_EQ(nerr.Text(), "Instance ID " + std::to_string(never.QuenlorID) + " still not ACTIVE on the cluster " +
                             std::to_string(cl_.ID) + " after 30 seconds.");
}

TEST_F(MoveWaitsTest, AFittingFlavorIsUsedAndOtherwiseOneIsMade) {
  instanceCtrl ic(*ctx);
  auto [found, ferr] = getOrCreateFlavorFromCluster(ic, rg_, vm_, "admin", cl_.ID);
  ASSERT_FALSE(ferr) << ferr.Text();
  EXPECT_EQ(found.ID, flavor_);
  EXPECT_FALSE(found.Created);
  EXPECT_TRUE(sim().Calls("api/flavors", "POST").empty());

  db::Instance row = db::GetInstanceByID(h(), vm_).value;
  // With 4 VCPUs the VM no longer equals the stored flavor, and one differing size is enough to
  // have a new one made.
  row.VCPUs = 4;
  ASSERT_FALSE(row.Update(h()).err);
  auto [made, merr] = getOrCreateFlavorFromCluster(ic, rg_, vm_, "admin", cl_.ID);
  ASSERT_FALSE(merr) << merr.Text();
  EXPECT_TRUE(made.Created);
  EXPECT_NE(made.ID, flavor_);
  auto posted = sim().Calls("api/flavors", "POST");
  ASSERT_EQ(posted.size(), 1u);
  // The deletion looks the flavor up by its database ID, so this also shows that the new flavor
  // was stored as a row.
  EXPECT_FALSE(DeleteFlavorFromCluster(ic, made.ID, cl_.ID));
  EXPECT_TRUE(sim().State()["flavors"].empty());
}

}  // namespace
}  // namespace models
