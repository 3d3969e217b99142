// A move between two simulated clusters: the whole way to "Complete", and a fault at each step
// with what it leaves behind on both clusters and in the record. The waits' pause runs the
// instance pulls the scheduler would run, so the mirror follows the controllers.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/jobs.hpp"
#include "app/test_clock.hpp"
#include "peer/testing/cluster_sim_fixture.hpp"
#include "db/clusters/alert.hpp"
#include "db/storage/datastore.hpp"
#include "db/storage/flavor.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "db/backups/vm_backup.hpp"
#include "app/mode.hpp"
#include "models/backups/move_job.hpp"
#include "models/backups/move_waits.hpp"
#include "models/backups/moves.hpp"

namespace models {
namespace {

// The stored backup row and the image that the destination lists after a refresh share this file
// name.
constexpr const char* kFile = "bk-vm1.qcow2";

// The base class's simulator, sim(), plays the source controller, and dest() is a second one for
// the destination. The backup operations and the clock's pause are replaced by lambdas that use
// the fixture's members, so a test steers the job through those members and through faults set on
// a simulator.
class MoveJobTest : public peer::testing::ClusterSimTest {
 protected:
  static void SetUpTestSuite() {
    ClusterSimTest::SetUpTestSuite();
    // Shared by the whole suite, so what one test leaves in it is there for the next until SetUp
    // resets it.
    dest_ = new peer::testing::QuenlorSim();
  }
  static void TearDownTestSuite() {
    delete dest_;
    dest_ = nullptr;
    ClusterSimTest::TearDownTestSuite();
  }

  void SetUp() override {
    ClusterSimTest::SetUp();
    dest().Reset();
    // The fault test calls SetUp again on the same object. Member initialisers do not run a second
    // time, so what the previous case changed is set back here.
    backupFails_ = false, pullsRun_ = true;
    removedBackups_.clear();
    // Saved before the lambdas below replace them. Those lambdas capture this fixture and must not
    // stay installed after it, so TearDown puts the saved operations back.
    savedBackups_ = MoveBackups();
    savedConf_ = confs::Conf;
    // With a period of 1 and a limit of 20, CreateInstanceAndWaitActive gives up after 20 pauses.
    // The deletion wait steps by 10 up to 100, which is 10 pauses.
    confs::Conf.UpdateStatsPeriodSeconds = 1;
    confs::Conf.CreateInstanceTimeout = 20;
    confs::Conf.DeleteInstanceTimeout = 100;
    confs::Conf.DownloadImageTimeout = 100;
    // Made after the limits above are set, because the configuration is handed to the context
    // here.
    ctx = std::make_unique<app::Context>(uxlog::RequestLog("req-move", "admin"), db::DBHandle, confs::Conf);

    src_ = StoredCluster("enabled", "src");
    // The port makes this stored cluster lead to the second simulator; without it both clusters
    // would use the same default.
    dst_ = StoredCluster("enabled", "dst", static_cast<uint32_t>(dest().port));
    for (db::Cluster* c : {&src_, &dst_}) {
      c->GeneralStorageProviderID = 5;
      ASSERT_FALSE(c->Update(h()));
    }
    // The controllers' group IDs differ, 7 on the source and 8 on the destination, so a request
    // that carries the wrong one shows up in the checks.
    srcRG_ = Group(src_.ID, 7, "g-src");
    dstRG_ = Group(dst_.ID, 8, "g-dst");

    // The source VM, SHUTOFF, on the source controller and in the mirror.
    sim().SetState({{"instances", json::array({VMEntry(11, 7, "SHUTOFF")})}, {"instance_transition_delay", 0}});
    // The row must agree with the simulated VM in controller ID, UUID, group and sizes, since the
    // pulls in the pause hook match the mirror against that VM.
    db::Instance vm;
    vm.Name = "vm1", vm.ClusterID = src_.ID, vm.QuenlorID = 11, vm.UUID = "vm-11", vm.ResourceGroupID = srcRG_;
    vm.State = "SHUTOFF", vm.VMType = "hvm", vm.MemoryMB = 2048, vm.VCPUs = 2, vm.RootDiskInGB = 12;
    ASSERT_FALSE(vm.Create(h()));
    vmID_ = vm.ID;

    // The backup as the storage provider shows it to the destination once it re-reads.
    dest().SetState({{"instance_transition_delay", 0},
                     {"image_download_delay", 0},
                     {"images_on_refresh", json::array({{{"id", 40}, {"filename", kFile}, {"status", "available"}}})}});
    db::Template bk;
    bk.ClusterID = src_.ID, bk.ResourceGroupID = srcRG_, bk.InstanceID = vmID_, bk.Filename = kFile;
    bk.UUID = "bk-1", bk.RemoteStatus = "Enabled";
    ASSERT_FALSE(bk.Create(h()));
    backup_ = bk;

    // Stands in for the wait on the backup. The flag is read when the job calls it, so a case can
    // still set it after SetUp.
    MoveBackups().waitEnabled = [this](instanceCtrl&, uint32_t id) -> base::Result<std::pair<db::Template, uint32_t>> {
      EXPECT_EQ(id, backup_.ID);
      if (backupFails_) return {{}, base::Error("Template went into Error state.")};
      return {{backup_, 3}, {}};
    };
    // Notes the ID and deletes nothing; the tests judge the clean-up by this list.
    MoveBackups().remove = [this](instanceCtrl&, uint32_t rgID, uint32_t id, std::string_view) -> base::Error {
      EXPECT_EQ(rgID, srcRG_);
      removedBackups_.push_back(id);
      return {};
    };
    // Each pause is a tick of the scheduler's instance pulls.
    clock_.pause = [this](std::chrono::milliseconds) {
      // Without pulls both mirrors freeze: a VM made by the controller gets no row, and the
      // creation wait runs into its limit.
      if (!pullsRun_) return;
      instanceCtrl ic(*ctx);
      // Both clusters are pulled because the creation wait reads a destination row and the
      // deletion wait a source row.
      ic.UpdateInstancesForCluster(src_.ID);
      ic.UpdateInstancesForCluster(dst_.ID);
    };

    db::Datastore ds;
    // Run passes this same controller ID, "ds-root", as the root datastore.
    ds.ClusterID = dst_.ID, ds.QuenlorID = "ds-root", ds.Name = "root";
    ASSERT_FALSE(ds.Create(h()));
  }
  void TearDown() override {
    // Jobs still running could use the replaced operations and the test configuration, so they get
    // up to 200 times 20 ms, 4 seconds, to end before both are restored.
    for (int i = 0; i < 200 && app::Jobs().Running() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    MoveBackups() = savedBackups_;
    confs::Conf = savedConf_;
    ClusterSimTest::TearDown();
  }

  static json VMEntry(uint32_t id, uint32_t rg, const std::string& state) {
    return {{"name", "vm1"}, {"id", id}, {"uuid", "vm-" + std::to_string(id)}, {"resource_group_id", rg},
            {"state", state}, {"vm_type", "hvm"}, {"memory_mb", 2048}, {"vcpus", 2}, {"root_disk_gb", 12},
            {"networks", json::array()}};
  }
  // Gives the database ID of the new group; the controller's ID is the argument qid.
  uint32_t Group(uint32_t clusterID, uint32_t qid, const std::string& name) {
    db::ResourceGroup rg;
    rg.Name = name, rg.ClusterID = clusterID, rg.QuenlorID = qid;
    EXPECT_FALSE(rg.Create(h()));
    return rg.ID;
  }
  peer::testing::QuenlorSim& dest() { return *dest_; }

  db::MoveStatus Record() {
    instanceCtrl ic(*ctx);
    return initMoveStatus(ic, srcRG_, vmID_, "vm1", src_.ID, "src", dst_.ID, "dst");
  }
  // Runs the job to its end and gives the record as stored (ID 0: it was deleted).
  db::MoveStatus Run(db::MoveStatus rec) {
    instanceCtrl ic(*ctx);
    // The values are positional and must follow the field order of MoveJobInput. The empty braces
    // are DestNetworks, so the new VM gets no interfaces.
    moveInstance(ic, MoveJobInput{srcRG_, vmID_, "admin", src_.ID, "src", dst_.ID, "dst", dstRG_, "ds-root", {},
                                  backup_.ID, rec});
    auto [row, err] = db::GetMoveStatusByID(h(), rec.ID);
    return err ? db::MoveStatus{} : row;
  }
  json VMsOn(peer::testing::QuenlorSim& s) { return s.State()["instances"]; }

  static inline peer::testing::QuenlorSim* dest_ = nullptr;
  db::Cluster src_, dst_;
  uint32_t srcRG_ = 0, dstRG_ = 0, vmID_ = 0;
  db::Template backup_;
  bool backupFails_ = false;
  bool pullsRun_ = true;
  std::vector<uint32_t> removedBackups_;

 private:
  app::TestClock clock_;
  MoveBackupOps savedBackups_;
  confs::Configuration savedConf_;
};

TEST_F(MoveJobTest, AShutOffVMMovesToTheDestinationAndTheSourceGoes) {
  auto rec = Run(Record());
  EXPECT_EQ(rec.Status, "Complete");
  EXPECT_FALSE(rec.Ongoing);
  EXPECT_TRUE(rec.Result);

  auto dstVMs = VMsOn(dest());
  ASSERT_EQ(dstVMs.size(), 1u);
  EXPECT_EQ(dstVMs[0]["state"], "ACTIVE");
  auto created = dest().State()["created_instances"][0];
  EXPECT_EQ(created["name"], "vm1");
  // 40 is the controller's ID of the image that appeared on refresh, so the job did pick the
  // backup's file there.
  EXPECT_EQ(created["image_id"], 40);
  EXPECT_EQ(created["resource_group_id"], 8);
  EXPECT_EQ(created["datastores"]["root_disk"], "ds-root");
  EXPECT_TRUE(VMsOn(sim()).empty());
  // A SHUTOFF source gets no stop request.
  EXPECT_TRUE(sim().Calls("api/instances/11/stop", "PUT").empty());
  // The flavor made for the move stays: the new VM uses it.
  ASSERT_EQ(dest().State()["flavors"].size(), 1u);
  // The source row has no flavor ID, so MoveFlavorOpts adds no number after the VM's name.
  EXPECT_EQ(dest().State()["flavors"][0]["name"], "Move-vm1");
  EXPECT_TRUE(dest().Calls("api/flavors/1", "DELETE").empty());
  EXPECT_EQ(removedBackups_, std::vector<uint32_t>{backup_.ID});
  EXPECT_EQ(app::GetJORVModeState().threads, 0);
}

TEST_F(MoveJobTest, WithoutHistoryACompletedRecordIsDeleted) {
  confs::Conf.KeepCompletedMoveHistory = false;
  auto rec = Record();
  // Shows that the record was stored at first, so that ID 0 after the run means a deletion.
  ASSERT_NE(rec.ID, 0u);
  EXPECT_EQ(Run(rec).ID, 0u);
}

TEST_F(MoveJobTest, AFaultAtEachStepEndsTheRecordAndLeavesNoSecondVM) {
  struct Case {
    const char* name;
    std::function<void()> inject;
    const char* status;  // the record's text at the end
    size_t destVMs;      // VMs left on the destination controller
    bool sourceLeft;     // the source VM still on its controller
    bool backupRemoved;
  };
  // The cases follow the order of the job's steps, so each one gets through the steps before its
  // fault.
  const std::vector<Case> cases = {
      {"backup", [this] { backupFails_ = true; }, "Backup failed", 0, true, true},
      {"image refresh",
       [this] { dest().Fault({{"kind", "error"}, {"method", "PUT"}, {"path", "api/images"}, {"status", 500}}); },
       "1/6 Created VM Backup", 0, true, true},
      {"image download", [this] { dest().SetState({{"image_download_result", "error"}}); },
       "Downloading Image failed", 0, true, true},
      {"flavor",
       [this] { dest().Fault({{"kind", "error"}, {"method", "POST"}, {"path", "api/flavors"}}); },
       "Getting Flavor failed", 0, true, true},
      {"creation refused",
       [this] { dest().Fault({{"kind", "error"}, {"method", "POST"}, {"path", "api/instances"}}); },
       "Creating destination VM failed", 0, true, true},
      // The controller made the VM, but the mirror never shows it ACTIVE: it is removed again.
      {"creation never ACTIVE", [this] { pullsRun_ = false; }, "Creating destination VM failed", 0,
       true, true},
      {"source deletion",
       [this] {
         // The refusal is keyed by the controller's VM ID, 11. The destination VM is already made
         // by then, so this case ends with a VM on both controllers and keeps the flavor.
         sim().SetState({{"instance_refusals", {{"11", {{"code", 6203}, {"message", "locked"}}}}}});
       },
       "Deleting Source failed", 1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp once, so it is undone before a fresh one. The last SetUp
    // is matched by the framework's own TearDown.
    TearDown();
    SetUp();
    c.inject();
    auto rec = Run(Record());
    EXPECT_EQ(rec.Status, c.status);
    EXPECT_FALSE(rec.Ongoing);
    EXPECT_FALSE(rec.Result);
    // A VM that the controller deletes shows "DELETING" until it is gone.
    size_t live = 0;
    for (const auto& vm : VMsOn(dest())) live += vm["state"] != "DELETING";
    EXPECT_EQ(live, c.destVMs);
    EXPECT_EQ(!VMsOn(sim()).empty(), c.sourceLeft);
    EXPECT_EQ(!removedBackups_.empty(), c.backupRemoved);
    // A flavor made for the move goes unless a VM uses it.
    const bool flavorLeft = !dest().State()["flavors"].empty();
    // In the two creation cases a flavor was made and has to be gone again; in the earlier ones
    // none came into being.
    EXPECT_EQ(flavorLeft, c.destVMs > 0);
    auto [alerts, aerr] = db::GetAllAlerts(h());
    bool failureAlert = false;
    for (const auto& a : alerts)
      failureAlert |= a.SubType == "MoveInstance" && a.Level == "Failure" &&
                      a.Description == std::string("Failed at step: ") + c.status;
    // A failed image refresh leaves the text of the step before it in the record, and no "Failed
    // at step" alert with that text is expected. The other cases need one, such as "Failed at
    // step: Getting Flavor failed".
    EXPECT_EQ(failureAlert, std::string(c.status) != "1/6 Created VM Backup");
    EXPECT_EQ(app::GetJORVModeState().threads, 0);
  }
}

TEST_F(MoveJobTest, AStoppedSourceIsStartedAgainWhenTheMoveFails) {
  sim().SetState({{"instances", json::array({VMEntry(11, 7, "ACTIVE")})}});
  // The row is changed along with the controller's VM, so the mirror says ACTIVE before the first
  // pull.
  db::Instance row = db::GetInstanceByID(h(), vmID_).value;
  row.State = "ACTIVE";
  ASSERT_FALSE(row.Update(h()).err);
  StopAndWaitFunc saved = StopInstanceAndWaitShutoff();
  // Sends the real stop request through the instance controller but leaves out the wait, so the
  // simulator records the call that is counted below.
  StopInstanceAndWaitShutoff() = [&](app::Context& c, uint32_t, uint32_t, std::string_view) -> base::Error {
    instanceCtrl ic(c);
    auto [res, err] = ic.DoInstanceAction(vmID_, "admin", "stop", srcRG_);
    return err;
  };
  // Creation comes after the stop, so this fault strikes when the source is already down.
  dest().Fault({{"kind", "error"}, {"method", "POST"}, {"path", "api/instances"}});
  auto rec = Run(Record());
  // Put back at once, because the replacement refers to this fixture and the hook outlives the
  // test.
  StopInstanceAndWaitShutoff() = saved;
  EXPECT_EQ(rec.Status, "Creating destination VM failed");
  EXPECT_EQ(sim().Calls("api/instances/11/stop", "PUT").size(), 1u);
  EXPECT_EQ(sim().Calls("api/instances/11/start", "PUT").size(), 1u);
  EXPECT_EQ(VMsOn(sim())[0]["state"], "ACTIVE");
}

}  // namespace
}  // namespace models
