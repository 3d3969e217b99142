// The move request's refusals and what each leaves behind, the accepted request, the move
// records (alerts on a changed text, reads and deletion by group), the restart fix, and the
// move flavor's sizes.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/jobs.hpp"
#include "peer/testing/cluster_sim_fixture.hpp"
#include "db/clusters/alert.hpp"
#include "db/storage/datastore.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "db/backups/vm_backup.hpp"
#include "models/backups/move_waits.hpp"
#include "models/backups/moves.hpp"

namespace models {
namespace {

// Builds a world in which the request from Opts() passes every check: two enabled clusters with
// the same storage provider, a group on each, an active hvm VM at the source and a datastore at
// the destination. A test then breaks one thing. Creating, awaiting and removing the backup are
// replaced by doubles, while ongoingOnCluster keeps its default and so counts through the real
// controller.
class MovesTest : public peer::testing::ClusterSimTest {
 protected:
  void SetUp() override {
    ClusterSimTest::SetUp();
    // The table is shared by the whole process, so it is saved before the doubles go in and put
    // back in TearDown; otherwise later tests would run with lambdas that hold a dead fixture.
    saved_ = MoveBackups();
    src_ = Cluster("src", 5);
    dst_ = Cluster("dst", 5);
    srcRG_ = Group(src_.ID, 7), dstRG_ = Group(dst_.ID, 8);
    db::Instance vm;
    vm.Name = "vm1", vm.ClusterID = src_.ID, vm.QuenlorID = 11, vm.ResourceGroupID = srcRG_;
    vm.State = "ACTIVE", vm.VMType = "hvm";
    ASSERT_FALSE(vm.Create(h()));
    vm_ = vm.ID;
    db::Datastore ds;
    ds.ClusterID = dst_.ID, ds.QuenlorID = "ds-root";
    ASSERT_FALSE(ds.Create(h()));
    ds_ = ds.ID;
    MoveBackups().create = [this](instanceCtrl&, uint32_t id, std::string_view) -> base::Result<db::Template> {
      // Counted before the refusal is looked at, so a refused attempt counts too.
      ++backupsStarted_;
      if (backupRefusal_) return {{}, *backupRefusal_};
      db::Template t;
      t.ClusterID = src_.ID, t.ResourceGroupID = srcRG_, t.InstanceID = id, t.Filename = "bk.qcow2";
      EXPECT_FALSE(t.Create(h()));
      return {t, {}};
    };
    // The job that an accepted request starts ends at once.
    MoveBackups().waitEnabled = [](instanceCtrl&, uint32_t) -> base::Result<std::pair<db::Template, uint32_t>> {
      return {{}, base::Error("Template went into Error state.")};
    };
    MoveBackups().remove = [](instanceCtrl&, uint32_t, uint32_t, std::string_view) { return base::Error{}; };
  }
  void TearDown() override {
    // A started job uses the database and the doubles from its own thread, so both must stay until
    // it ends. The wait stops as soon as no job runs and gives up after 200 rounds of 20 ms, about
    // 4 seconds.
    for (int i = 0; i < 200 && app::Jobs().Running() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    MoveBackups() = saved_;
    ClusterSimTest::TearDown();
  }

  // An empty provider stores a cluster without one. The returned copy can be changed and saved
  // again with Update, which the refusal cases do.
  db::Cluster Cluster(const std::string& name, std::optional<uint32_t> provider) {
    db::Cluster c = StoredCluster("enabled", name);
    c.GeneralStorageProviderID = provider;
    EXPECT_FALSE(c.Update(h()));
    return c;
  }
  uint32_t Group(uint32_t clusterID, uint32_t qid) {
    db::ResourceGroup rg;
    rg.Name = "g" + std::to_string(qid), rg.ClusterID = clusterID, rg.QuenlorID = qid;
    EXPECT_FALSE(rg.Create(h()));
    return rg.ID;
  }
  MoveInstanceOpts Opts() { return MoveInstanceOpts{dst_.ID, dstRG_, ds_, {}}; }
  // An id of 0 stands for the fixture's VM, and an empty rg for a request without a group in its
  // route.
  base::Result<MoveStatus> Move(const MoveInstanceOpts& o, std::optional<uint32_t> rg = std::nullopt,
                                std::string_view role = "admin", uint32_t id = 0) {
    instanceCtrl ic(*ctx);
    return MoveInstanceToCluster(ic, id ? id : vm_, rg, o, role);
  }
  // Loads the stored row, lets f change it and saves it, since the move reads the VM from the
  // database and not from the fixture.
  void SetVM(const std::function<void(db::Instance&)>& f) {
    db::Instance row = db::GetInstanceByID(h(), vm_).value;
    f(row);
    ASSERT_FALSE(row.Update(h()).err);
  }
  std::vector<db::MoveStatus> Records() { return db::GetMoveStatusesForInstance(h(), vm_).value; }
  // Writes a record straight to the database, without a job or an alert, so a test can begin in
  // the middle of a move or after its end.
  db::MoveStatus Stored(uint32_t rg, bool ongoing, const std::string& status = "5/6 Deleting Source VM") {
    db::MoveStatus r;
    r.SrcResourceGroupID = rg, r.InstanceID = vm_, r.SrcClusterID = src_.ID, r.DestClusterID = dst_.ID;
    r.Ongoing = ongoing, r.Status = status, r.Result = true;
    EXPECT_FALSE(r.Create(h()));
    return r;
  }

  db::Cluster src_, dst_;
  uint32_t srcRG_ = 0, dstRG_ = 0, vm_ = 0, ds_ = 0;
  int backupsStarted_ = 0;
  std::optional<base::Error> backupRefusal_;

 private:
  MoveBackupOps saved_;
};

// Each case starts from a valid request, spoils one part in prepare and names the answer expected.
// As the checks run in a fixed order, a case also shows that those before it let the request
// through.
TEST_F(MovesTest, RefusalsAnswerTheirCodeAndLeaveNoRecordNorBackup) {
  struct Case {
    const char* name;
    std::function<void(MoveInstanceOpts&, std::optional<uint32_t>&, std::string&)> prepare;
    int status;
    int64_t code;
    std::string message;
  };
  // The first case breaks two rules at once, a wrong group and a role without rights; the 403
  // shows that the rights are checked first.
  const std::vector<Case> cases = {
      {"rights come before the group check",
       [&](MoveInstanceOpts&, std::optional<uint32_t>& rg, std::string& role) { rg = dstRG_, role = "nobody"; },
       403, 10109162, "You are not allowed to access the source Resource Group."},
      {"another group", [&](MoveInstanceOpts&, std::optional<uint32_t>& rg, std::string&) { rg = dstRG_; }, 404,
       10109209, "Instance not found in the given Resource Group."},
      {"destination group of another cluster",
       [&](MoveInstanceOpts& o, std::optional<uint32_t>&, std::string&) { o.DestClusterID = src_.ID; }, 404,
       10112121, "Destination Resource Group not found."},
      {"same group",
       [&](MoveInstanceOpts& o, std::optional<uint32_t>&, std::string&) {
         // The cluster has to change along with the group. With the destination cluster left in
         // place, the lookup of the group under that cluster would fail first with 10112121.
         o.DestClusterID = src_.ID, o.DestResourceGroupID = srcRG_;
       },
       422, 10109166, "The destination Resource Group is the source Resource Group."},
      {"destination not enabled",
       [&](MoveInstanceOpts&, std::optional<uint32_t>&, std::string&) {
         // The change must be saved, because the move loads both clusters anew.
         dst_.Status = "disabled";
         EXPECT_FALSE(dst_.Update(h()));
       },
       500, 10109165, "Destination Cluster is not connected."},
      {"no provider at the source",
       [&](MoveInstanceOpts&, std::optional<uint32_t>&, std::string&) {
         src_.GeneralStorageProviderID.reset();
         EXPECT_FALSE(src_.Update(h()));
       },
       422, 10109224, "Source Cluster has no general storage provider assigned."},
      {"other provider",
       [&](MoveInstanceOpts&, std::optional<uint32_t>&, std::string&) {
         dst_.GeneralStorageProviderID = 6;
         EXPECT_FALSE(dst_.Update(h()));
       },
       422, 10109226, "Source and destination clusters have different general storage providers."},
      {"malformed address",
       [&](MoveInstanceOpts& o, std::optional<uint32_t>&, std::string&) {
         InstanceInterface f;
         // Begins with a valid address, so it passes only if the check overlooks the text that
         // follows.
         f.IP = "10.0.0.1; reboot";
         o.DestNetworks.push_back(f);
       },
       400, 10109160, "Invalid Request data provided."},
      {"upper-case HVM", [&](MoveInstanceOpts&, std::optional<uint32_t>&, std::string&) {
         SetVM([](db::Instance& r) { r.VMType = "HVM"; });
       },
       501, 10109166, "Move is only supported for HVM instances."},
      {"VM in ERROR", [&](MoveInstanceOpts&, std::optional<uint32_t>&, std::string&) {
         SetVM([](db::Instance& r) { r.State = "ERROR"; });
       },
       501, 10109166, "Move is only supported for instances which are in either ACTIVE or SHUTOFF state."},
      {"ongoing move", [&](MoveInstanceOpts&, std::optional<uint32_t>&, std::string&) { Stored(srcRG_, true); },
       409, 10109166, "Another move operation is ongoing for this VM."},
      {"ongoing backup of the VM",
       [&](MoveInstanceOpts&, std::optional<uint32_t>&, std::string&) {
         db::Template t;
         // The unfinished percentage is what makes the row count as an ongoing backup of this VM.
         t.ClusterID = src_.ID, t.ResourceGroupID = srcRG_, t.InstanceID = vm_, t.RemoteStatus = "50%";
         EXPECT_FALSE(t.Create(h()));
       },
       409, 10109166, "Cannot start instance move as a backup is ongoing for this instance."},
      {"unknown datastore",
       [&](MoveInstanceOpts& o, std::optional<uint32_t>&, std::string&) { o.DestRootDatastoreID = 999; }, 404,
       10109406, "Destination Datastore not found."},
      {"backup refused",
       [&](MoveInstanceOpts&, std::optional<uint32_t>&, std::string&) {
         // The status 409 is passed on to the caller, while the code 10110150 and the text "busy"
         // are replaced by the move's own.
         backupRefusal_ = errors::NewError(10110150, "busy").WithStatus(409);
       },
       409, 10109167, "Failed to initiate backup of Instance before Move."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest sets the fixture up once for the whole test, but the cases change stored rows, so each
    // needs a fresh set. The calls stay paired: this TearDown ends the previous setup, and the one
    // by gtest ends the last.
    TearDown();
    SetUp();
    // SetUp does not touch these two members, so the values of the previous case would otherwise
    // carry over.
    backupsStarted_ = 0, backupRefusal_.reset();
    MoveInstanceOpts o = Opts();
    std::optional<uint32_t> rg;
    std::string role = "admin";
    c.prepare(o, rg, role);
    // Counted after prepare, because the case of an ongoing move stores a record itself: there the
    // count must stay at 1, not 0.
    const size_t before = Records().size();
    auto [served, err] = Move(o, rg, role);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Status(), c.status);
    // AsJson gives null for an error that carries no code and message, so this must be checked
    // before the fields are read.
    const auto* ej = errors::AsJson(err);
    ASSERT_NE(ej, nullptr);
    EXPECT_EQ(ej->ErrorCode, c.code);
    EXPECT_EQ(ej->Message, c.message);
    EXPECT_EQ(Records().size(), before);
    // Only the last case gets as far as the backup. For the others, 0 proves that the refusal came
    // before anything was started, the unknown datastore included.
    EXPECT_EQ(backupsStarted_, std::string(c.name) == "backup refused" ? 1 : 0);
    auto [alerts, aerr] = db::GetAllAlerts(h());
    ASSERT_FALSE(alerts.empty());
    // The title is that of the refusal's alarm, which tells it from alerts of other origin.
    EXPECT_EQ(alerts.back().Title, "Failed to move Instance to cluster");
  }
}

TEST_F(MovesTest, AnAcceptedRequestStoresTheFirstStepAndStartsTheJob) {
  // The route's group is given here and matches the VM's own, so the group check is passed and not
  // skipped.
  auto [served, err] = Move(Opts(), srcRG_);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(served.Status, "1/6 Creating VM Backup");
  EXPECT_TRUE(served.Ongoing);
  EXPECT_TRUE(served.Result);
  EXPECT_EQ(served.InstanceName, "vm1");
  EXPECT_EQ(served.SrcClusterName, "src");
  EXPECT_EQ(served.DestClusterName, "dst");
  EXPECT_EQ(served.RequestID, "req-test");
  // The job (whose backup fails here) ends the record.
  db::MoveStatus rec;
  // The job runs on another thread, so the record is polled for up to 250 rounds of 20 ms, about 5
  // seconds. If it never ends, the loop runs out and the checks below fail instead of hanging.
  for (int i = 0; i < 250; ++i) {
    rec = db::GetMoveStatusByID(h(), served.ID).value;
    if (!rec.Ongoing) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(rec.Status, "Backup failed");
  EXPECT_FALSE(rec.Ongoing);
}

TEST_F(MovesTest, AStatusChangeWritesOneAlertAndTheSameTextNone) {
  auto rec = Stored(srcRG_, true, "1/6 Creating VM Backup");
  instanceCtrl ic(*ctx);
  // Half a second above 2 shows that fractions are cut off, and leaves about 500 ms for the update
  // to run before the result would become 3.
  const auto start = std::chrono::system_clock::now() - std::chrono::milliseconds(2500);
  // The text equals the stored one, so no alert is due, yet the time must still be saved.
  updateMoveStatus(ic, rec, true, true, "1/6 Creating VM Backup", start);
  EXPECT_TRUE(db::GetAllAlerts(h()).value.empty());
  EXPECT_EQ(db::GetMoveStatusByID(h(), rec.ID).value.CompletionTimeSecs, 2u);
  // The new text brings exactly one alert, and the false result turns its level to "Failure" and
  // puts the prefix before its description.
  updateMoveStatus(ic, rec, false, false, "Backup failed", start);
  auto alerts = db::GetAllAlerts(h()).value;
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].Level, "Failure");
  EXPECT_EQ(alerts[0].Title, "Process Backup failed");
  EXPECT_EQ(alerts[0].Description, "Failed at step: Backup failed");
  EXPECT_EQ(alerts[0].SubType, "MoveInstance");
  EXPECT_EQ(alerts[0].ObjectID, std::to_string(rec.ID));
  auto stored = db::GetMoveStatusByID(h(), rec.ID).value;
  EXPECT_EQ(stored.Status, "Backup failed");
  EXPECT_FALSE(stored.Ongoing);
}

// Covers the three operations on records with the right group, a foreign group and a role without
// rights. The codes differ by operation, so each refusal can be traced to the place it came from.
TEST_F(MovesTest, RecordsAreReadAndDeletedOnlyThroughTheirOwnGroup) {
  instanceCtrl ic(*ctx);
  EXPECT_TRUE(GetInstancesMoveStatus(ic, dstRG_, "admin").value.empty());
  auto running = Stored(srcRG_, true), done = Stored(srcRG_, false);
  EXPECT_EQ(GetInstancesMoveStatus(ic, srcRG_, "admin").value.size(), 2u);
  EXPECT_EQ(GetInstanceMoveStatus(ic, done.ID, srcRG_, "admin").value.ID, done.ID);

  // Gives 0 when there is no error or it carries no code, so a call that wrongly succeeds shows up
  // as a mismatch and not as a null dereference.
  auto code = [](const base::Error& e) { return e && errors::AsJson(e) ? errors::AsJson(e)->ErrorCode : 0; };
  EXPECT_EQ(code(GetInstanceMoveStatus(ic, done.ID, dstRG_, "admin").err), 10109187);
  EXPECT_EQ(code(DeleteInstanceMove(ic, dstRG_, "admin", done.ID).err), 10109192);
  EXPECT_EQ(code(DeleteInstanceMove(ic, srcRG_, "admin", running.ID).err), 10109193);
  EXPECT_EQ(code(DeleteInstanceMove(ic, srcRG_, "nobody", done.ID).err), 10100002);
  EXPECT_EQ(code(GetInstancesMoveStatus(ic, srcRG_, "nobody").err), 10109188);
  // Comes after the refused deletions, so its success also shows that none of them removed the
  // record.
  EXPECT_FALSE(DeleteInstanceMove(ic, srcRG_, "admin", done.ID).err);
  EXPECT_TRUE(db::GetMoveStatusByID(h(), done.ID).err);
}

TEST_F(MovesTest, ARestartEndsEveryOngoingMoveFailed) {
  // The second record has another source group and another step, as the sweep must not depend on
  // either.
  auto a = Stored(srcRG_, true), b = Stored(dstRG_, true, "2/6 Downloading Image on destination");
  auto ended = Stored(srcRG_, false, "Complete");
  UpdateMovesAfterJorvRestart(*ctx);
  for (uint32_t id : {a.ID, b.ID}) {
    auto r = db::GetMoveStatusByID(h(), id).value;
    EXPECT_EQ(r.Status, "Move failed due to JORV restart");
    EXPECT_FALSE(r.Ongoing);
    EXPECT_FALSE(r.Result);
  }
  // A record that had already ended keeps its text, so finished moves are not turned into failures
  // by a restart.
  EXPECT_EQ(db::GetMoveStatusByID(h(), ended.ID).value.Status, "Complete");
}

TEST(MoveFlavorOptsTest, NameAndRootDiskFollowTheVM) {
  Instance vm;
  vm.Name = "web", vm.MemoryMB = 4096, vm.VCPUs = 2, vm.RootDiskInGB = 20;
  // Without a flavor or a disk entry, the name has no suffix and the root disk keeps the VM's own
  // 20 GB.
  auto plain = MoveFlavorOpts(vm);
  EXPECT_EQ(plain.Name, "Move-web");
  EXPECT_EQ(plain.RootDiskInGB, 20);
  vm.FlavorID = 7;
  vm.VDisks.push_back(VDisk{});
  // 10752 MB divided by 1024 is 10.5 GB. The result of 11 also shows that the size of the disk
  // entry is used in place of the 20 GB in RootDiskInGB, even though it is smaller.
  vm.VDisks[0].SizeMB = 10752;
  auto sized = MoveFlavorOpts(vm);
  EXPECT_EQ(sized.Name, "Move-web-7");
  // 10.5 GB of disk needs an 11 GB root disk.
  EXPECT_EQ(sized.RootDiskInGB, 11);
  EXPECT_EQ(sized.MemoryMB, 4096);
  EXPECT_EQ(sized.VCPUs, 2);
}

}  // namespace
}  // namespace models
