// Upgrade messages against the simulated controller: the refresh (with its keep rule and the
// cycles that change nothing), read status and download, and the install road with the VM
// shut-off and restart, its failures at every step made to happen at a fixed point.
#include "models/appliance/tessik.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "app/jobs.hpp"
#include "app/test_clock.hpp"
#include "db/instances/instance.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "models/instances/instances.hpp"
#include "peer/testing/cluster_sim_fixture.hpp"

namespace models {
namespace {

// Both texts are matched exactly, case included: "downloaded" from the controller or "shutting
// down vms" in the row is enough to let the controller's status win. A stored "Upgrading" has no
// protection, so "Downloaded" replaces it.
TEST(TessikRules, KeepRule) {
  struct Case {
    const char* stored;
    const char* controller;
    bool keep;
  } cases[] = {
      {"Shutting Down VMs", "Downloaded", true},        {"Shutting Down VMs", "Pending", true},
      {"Error Shutting Down VMs", "Downloaded", true},  {"Error Shutting Down VMs", "Pending", true},
      {"Shutting Down VMs", "Upgrading", false},        {"Shutting Down VMs", "downloaded", false},
      {"Upgrading", "Downloaded", false},               {"Downloaded", "Pending", false},
      {"shutting down vms", "Downloaded", false},       {"", "Pending", false},
  };
  for (const auto& c : cases) EXPECT_EQ(KeepUpgradeStatus(c.stored, c.controller), c.keep) << c.stored << "/" << c.controller;
}

TEST(TessikRules, ForceTruthTable) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ParseForce(t)) << t;
  // Nothing is trimmed or case-folded, and a number other than 1 does not count: " true", "tRUE"
  // and "2" all leave the install unforced, which is the choice that shuts the VMs off first.
  for (const char* f : {"", "0", "f", "F", "FALSE", "false", "False", "yes", "on", "tRUE", " true", "2"})
    EXPECT_FALSE(ParseForce(f)) << f;
}

// Versions are compared number by number, not as text: "2.0.10" beats "2.0.9" because 10 > 9,
// while a text comparison would pick "2.0.9". Missing parts count as zero, which makes "3.0" and
// "3.0.0" equal.
TEST(TessikRules, BulkInstallChoosesTheHighestNextVersionPerCluster) {
  // Only the ID, the cluster and the next version are filled in, so a case's outcome cannot hang
  // on another field.
  auto m = [](uint32_t id, uint32_t cl, const char* next) {
    db::TessikMessage r;
    r.ID = id, r.ClusterID = cl, r.NextVersion = next;
    return r;
  };
  struct Case {
    std::vector<db::TessikMessage> in;
    std::vector<uint32_t> want;
  } cases[] = {
      {{m(1, 1, "2.0.1"), m(2, 1, "2.0.10"), m(3, 1, "2.0.9")}, {2}},
      {{m(1, 1, "1.9.2"), m(2, 1, "1.10.0")}, {2}},
      {{m(1, 1, "3.0"), m(2, 1, "3.0.0")}, {1}},        // equal: the one listed first
      {{m(1, 1, "junk"), m(2, 1, "0.0.1")}, {2}},       // a version beats no version
      {{m(1, 1, "1.0"), m(2, 2, "0.1"), m(3, 1, "1.1")}, {3, 2}},
      {{}, {}},
  };
  // The order is checked too. For clusters 1, 2, 1 the result is {3, 2}: cluster 1 was seen first,
  // so its winner comes first although message 3 was listed last.
  for (const auto& c : cases) {
    std::vector<uint32_t> got;
    for (const auto& r : ChooseInstalls(c.in)) got.push_back(r.ID);
    EXPECT_EQ(got, c.want);
  }
}

// Runs the install road without real stops or real waiting by replacing the stop function, the
// wait limit and the clock's pause. The first two live outside the fixture, so their old values
// are kept and put back in TearDown.
class TessikTest : public peer::testing::ClusterSimTest {
 protected:
  void SetUp() override {
    ClusterSimTest::SetUp();
    savedStop_ = StopInstanceAndWaitShutoff();
    savedRounds_ = confs::Conf.ClusterUpdateTimeoutMins;
    // A test whose version never comes has to run through this whole limit, so it must be small
    // enough for the wait to give up before WaitIdle does.
    confs::Conf.ClusterUpdateTimeoutMins = 3;
    // Returns at once, so a round of the wait takes no real time; it only counts the pause and
    // gives the test a fixed point inside the wait.
    clock_.pause = [this](std::chrono::milliseconds) {
      ++pauses_;
      if (onPause) onPause();
    };
    // The stop marks the row "SHUTOFF" at once (the mirror's part is the instances' own test)
    // and gives the test its fixed point inside the shut-off.
    StopInstanceAndWaitShutoff() = [this](app::Context& c, uint32_t, uint32_t id, std::string_view) -> base::Error {
      // Runs before the row changes and before a failure is returned, so the hook sees the cluster
      // with this VM not yet marked as off.
      if (onStop) onStop();
      // The IDs here are those of the database rows, as VM() returns them, not the controller's. A
      // failing stop leaves the row's state as it was.
      if (failStop.count(id)) return base::Error("VM did not stop");
      auto [row, err] = db::GetInstanceByID(c.DB(), id);
      if (err) return err;
      row.State = "SHUTOFF";
      // Writes the state column alone, so the mark that the shut-off keeps on the same row is not
      // overwritten.
      return db::updateFields(c.DB(), row, "instance", {"State"});
    };
    cluster_ = StoredCluster("enabled");
    db::ResourceGroup rg;
    // The 7 must match the "resource_group_id" that VM() gives its simulated instances, while the
    // stored instances refer to the group by its row ID.
    rg.Name = "g", rg.ClusterID = cluster_.ID, rg.QuenlorID = 7;
    ASSERT_FALSE(rg.Create(h()));
    rg_ = rg.ID;
  }
  void TearDown() override {
    // Has to come first: background steps may still call the replaced functions, whose lambdas use
    // this fixture's members.
    WaitIdle();
    StopInstanceAndWaitShutoff() = savedStop_;
    confs::Conf.ClusterUpdateTimeoutMins = savedRounds_;
    ClusterSimTest::TearDown();
  }
  // Waits for the background steps (the shut-off, the install, the wait) and the pulls the
  // starts begin.
  void WaitIdle() {
    // Polls for at most 400 × 25 ms = 10 s. Both conditions are needed, since the pulls begun by
    // the VM starts are jobs that can outlast the upgrade itself.
    for (int i = 0; i < 400 && (UpgradeInProgress(cluster_.ID) || app::Jobs().Running() > 0); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // A failed ASSERT leaves only this helper, so TearDown still goes on to restore the replaced
    // functions.
    ASSERT_FALSE(UpgradeInProgress(cluster_.ID));
  }
  // "cluster_id" 99 and "target" are deliberately wrong for the stored cluster: a refresh that
  // copied them instead of using its own cluster's ID and name would fail the lookups or the check
  // for "c1".
  static json Msg(uint32_t id, const std::string& next, bool reboot, const std::string& status = "Downloaded") {
    return {{"id", id},
            {"cluster_id", 99},
            {"severity", "high"},
            {"target", "ignored"},
            {"quenlor_id", 5},
            {"date", "2031-01-02"},
            {"description", "release " + next},
            {"current_version", "1.0.0"},
            {"next_version", next},
            {"platform", "orvella"},
            {"read_status", "UNREAD"},
            {"upgrade_status", status},
            {"plinth_id", 3},
            {"error_message", ""},
            {"plinth", {{"update_reboot", reboot}}}};
  }
  // Creates the VM twice, as a row and in the simulated controller, joined by qid and UUID. It
  // returns the row's ID; request paths such as "api/instances/1/start" use qid instead.
  uint32_t VM(uint32_t qid, const std::string& state) {
    db::Instance row;
    row.Name = "vm" + std::to_string(qid), row.ClusterID = cluster_.ID, row.QuenlorID = qid;
    row.UUID = "u-" + std::to_string(qid), row.ResourceGroupID = rg_, row.State = state;
    EXPECT_FALSE(row.Create(h()));
    simVMs_.push_back({{"name", row.Name}, {"id", qid}, {"uuid", row.UUID}, {"resource_group_id", 7},
                       {"state", state}, {"networks", json::array()}});
    // Sends the whole list gathered so far, so adding a second VM does not lose the first.
    sim().SetState({{"instances", simVMs_}, {"instance_transition_delay", 0}});
    return row.ID;
  }
  db::Instance Row(uint32_t id) {
    auto [row, err] = db::GetInstanceByID(h(), id);
    EXPECT_FALSE(err) << err.Text();
    return row;
  }
  size_t Calls(const std::string& path, const std::string& method = "PUT") { return sim().Calls(path, method).size(); }
  // Passes the copy of the cluster taken in SetUp. Later changes to the row, such as a new version
  // or status, are not in it, which is why tests read the row again with Reread.
  void Refresh() { NewTessikCtrl(*ctx).UpdateTessikMessagesForCluster(cluster_); }
  std::vector<db::TessikMessage> Stored() {
    auto [rows, err] = db::GetTessikMessagesByClusterID(h(), cluster_.ID);
    return rows;
  }
  db::TessikMessage StoredByQuenlorID(uint32_t qid) {
    auto [row, err] = db::GetTessikMsgByClusterAndQuenlorID(h(), cluster_.ID, qid);
    EXPECT_FALSE(err) << err.Text();
    return row;
  }

  db::Cluster cluster_;
  uint32_t rg_ = 0;
  json simVMs_ = json::array();
  // Empty unless a test sets them, and called from the background steps, so set them before the
  // install begins.
  std::function<void()> onStop, onPause;
  std::set<uint32_t> failStop;
  int pauses_ = 0;

 private:
  StopAndWaitFunc savedStop_;
  app::TestClock clock_;
  int64_t savedRounds_ = 0;
};

TEST_F(TessikTest, RefreshMirrorsKeepsLocalShutOffStatesAndDeletesWhatIsGone) {
  sim().SetState({{"tessik_version", "1.2.3"}, {"tessik_messages", {Msg(10, "2.0", true), Msg(11, "2.1", false)}}});
  Refresh();
  auto rows = Stored();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(Reread(cluster_.ID).Version, "1.2.3");
  auto first = StoredByQuenlorID(10);
  EXPECT_EQ(first.Target, "c1");  // the cluster's name, not the controller's "target"
  EXPECT_EQ(first.NextVersion, "2.0");
  EXPECT_TRUE(first.UpdateReboot);
  EXPECT_EQ(first.UpgradeStatus, "Downloaded");

  // A local shut-off state survives "Downloaded", then yields to another status.
  first.UpgradeStatus = "Shutting Down VMs";
  ASSERT_FALSE(first.Update(h()).err);
  Refresh();
  EXPECT_EQ(StoredByQuenlorID(10).UpgradeStatus, "Shutting Down VMs");
  // The same row ID shows that the refresh updates a known message in place; IDs already served to
  // clients stay usable.
  EXPECT_EQ(StoredByQuenlorID(10).ID, first.ID);
  // Changes two things at once: message 10 gets a status outside the keep rule, and message 11 is
  // no longer listed, so one row must remain.
  sim().SetState({{"tessik_messages", {Msg(10, "2.0", true, "Upgrading")}}});
  Refresh();
  rows = Stored();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].UpgradeStatus, "Upgrading");
  EXPECT_EQ(rows[0].ID, first.ID);
}

TEST_F(TessikTest, AFailedOrUndecodableRefreshChangesNoStoredMessage) {
  sim().SetState({{"tessik_version", "1.2.3"}, {"tessik_messages", {Msg(10, "2.0", true)}}});
  Refresh();
  // Kept to tell an untouched row from one deleted and stored anew with the same content.
  const uint32_t id = StoredByQuenlorID(10).ID;
  struct Case {
    const char* what;
    json fault;
  } cases[] = {
      {"version refused", {{"kind", "error"}, {"path", "api/tessik/installed_version"}, {"status", 500}}},
      {"version no JSON", {{"kind", "not_json"}, {"path", "api/tessik/installed_version"}}},
      {"list refused", {{"kind", "error"}, {"path", "api/tessik/messages"}, {"status", 502}}},
      {"list no JSON", {{"kind", "not_json"}, {"path", "api/tessik/messages"}}},
      {"list dropped", {{"kind", "drop"}, {"path", "api/tessik/messages"}, {"times", 0}}},
  };
  for (const auto& c : cases) {
    sim().Fault(c.fault);
    Refresh();
    sim().ClearFaults();
    auto rows = Stored();
    ASSERT_EQ(rows.size(), 1u) << c.what;
    EXPECT_EQ(rows[0].ID, id) << c.what;
  }
  // A listed object instead of a list is no list either.
  sim().Fault({{"kind", "error"}, {"path", "api/tessik/messages"}, {"status", 200}, {"body", Msg(10, "2.0", true)}});
  // The answer is 200 with valid JSON, so only its shape is wrong. Taking it for an empty list
  // would delete the stored message.
  Refresh();
  sim().ClearFaults();
  EXPECT_EQ(Stored().size(), 1u);
  // A cluster that is not enabled has no messages; an empty list from an answering controller
  // removes them too.
  sim().SetState({{"tessik_messages", json::array()}});
  Refresh();
  EXPECT_TRUE(Stored().empty());
}

TEST_F(TessikTest, ReadStatusAndDownloadReadTheControllersAnswer) {
  sim().SetState({{"tessik_messages", {Msg(10, "2.0", true, "Pending")}}});
  Refresh();
  const uint32_t id = StoredByQuenlorID(10).ID;
  auto [m, err] = NewTessikCtrl(*ctx).UpdateMessageStatus(id);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(m.ReadStatus, "READ");
  // The bulk change skips a message already in the asked state.
  EXPECT_TRUE(NewTessikCtrl(*ctx).UpdateMessagesStatus("READ", {id, 999}).empty());
  // The one request is the single change above; the bulk call sent none for message 10. The
  // unknown ID 999 is left out of the result and does not fail the call.
  EXPECT_EQ(Calls("api/tessik/messages/10"), 1u);

  auto [d, derr] = NewTessikCtrl(*ctx).DownloadTessikMessage(id);
  ASSERT_FALSE(derr) << derr.Text();
  EXPECT_EQ(d.UpgradeStatus, "Downloaded");
  // A 2xx that is no message is an error and leaves the row; a refusal is 422 with the code.
  sim().Fault({{"kind", "not_json"}, {"path", "api/tessik/messages/10/download"}});
  auto [n, nerr] = NewTessikCtrl(*ctx).DownloadTessikMessage(id);
  ASSERT_TRUE(nerr);
  EXPECT_EQ(nerr.Status(), 500);
  EXPECT_EQ(errors::AsJson(nerr)->ErrorCode, 10124106);
  EXPECT_EQ(StoredByQuenlorID(10).UpgradeStatus, "Downloaded");
  sim().Fault({{"kind", "error"}, {"path", "api/tessik/messages/10/download"},
               {"body", {{"code", 101}, {"message", "no space"}, {"errors", json::array()}}}});
  auto [r, rerr] = NewTessikCtrl(*ctx).DownloadTessikMessage(id);
  ASSERT_TRUE(rerr);
  EXPECT_EQ(rerr.Status(), 422);
  // The controller's own code stays readable in the answer: 11000000 + 101 = 11000101.
  EXPECT_EQ(errors::AsJson(rerr)->ErrorCode, 11000101);
}

// The install road of a rebooting package, and every way it can go wrong.
TEST_F(TessikTest, RebootingInstallShutsOffAndStartsExactlyTheRunningVMs) {
  const uint32_t a = VM(1, "ACTIVE"), b = VM(2, "ACTIVE"), idle = VM(3, "SHUTOFF");
  sim().SetState({{"tessik_messages", {Msg(10, "2.0.0", true)}}});
  Refresh();
  const uint32_t id = StoredByQuenlorID(10).ID;
  EXPECT_TRUE(NewTessikCtrl(*ctx).serializeTessikMsg(StoredByQuenlorID(10)).CanShutDownVMs);

  // A second install while the shut-off runs is refused.
  base::Result<std::pair<int, TessikMessage>> second;
  // The hook runs once for each of the two running VMs, but the second install should be tried
  // only once.
  std::once_flag once;
  // Calling from inside a stop guarantees that the first install is still under way; a call from
  // the test's own thread would depend on timing.
  onStop = [&] { std::call_once(once, [&] { second = NewTessikCtrl(*ctx).InstallTessikMessage(id, false); }); };
  auto [ans, err] = NewTessikCtrl(*ctx).InstallTessikMessage(id, false);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(ans.first, 202);
  EXPECT_EQ(ans.second.UpgradeStatus, "Shutting Down VMs");
  WaitIdle();
  ASSERT_TRUE(second.err);
  EXPECT_EQ(second.err.Status(), 409);

  EXPECT_EQ(Calls("api/tessik/messages/10/install"), 1u);
  EXPECT_EQ(StoredByQuenlorID(10).UpgradeStatus, "Upgrading");
  EXPECT_EQ(Calls("api/instances/1/start"), 1u);
  EXPECT_EQ(Calls("api/instances/2/start"), 1u);
  EXPECT_EQ(Calls("api/instances/3/start"), 0u);
  // A mark left behind would make a later upgrade count the VM among those to start.
  EXPECT_FALSE(Row(a).ActiveBeforeUpdate || Row(b).ActiveBeforeUpdate || Row(idle).ActiveBeforeUpdate);
}

TEST_F(TessikTest, InstallRoadFailures) {
  struct Case {
    const char* what;
    // Called once the message and VM 1 are stored, just before the install.
    std::function<void()> arrange;
    bool installSent;
    bool started;  // the stopped VM was started again
    bool markKept;
    // Null when the message's row is gone and there is no status to compare.
    const char* status;
  } cases[] = {
      // A refresh during the shut-off that no longer finds the message: no install; the VM
      // that was stopped runs again.
      {"message gone during shut-off",
       [this] {
         onStop = [this] {
           sim().SetState({{"tessik_messages", json::array()}});
           Refresh();
         };
       },
       false, true, false, nullptr},
      {"shut-off failed", [this] { failStop = {VM(9, "ACTIVE")}; }, false, true, false,
       "Error Shutting Down VMs"},
      {"install refused",
       [this] {
         // The refusal comes when the VM is already off, so it must be started again and the
         // message returns to "Downloaded", its status before the shut-off.
         sim().Fault({{"kind", "error"}, {"path", "api/tessik/messages/10/install"}, {"times", 0}});
       },
       true, true, false, "Downloaded"},
      // The version never comes: the VM stays off, and keeps its mark for the next upgrade.
      {"version never comes", [this] { sim().SetState({{"tessik_version_after_install", nullptr}}); },
       true, false, true, "Upgrading"},
      // The version comes but the cluster is not back within the wait: nothing is started.
      {"cluster not enabled again",
       [this] {
         // Repeats at each pause, so the cluster cannot count as enabled in a later round. Only
         // the status is written, leaving a version stored meanwhile intact.
         onPause = [this] {
           auto c = Reread(cluster_.ID);
           c.Status = "disabled";
           (void)db::updateFields(h(), c, "cluster", {"Status"});
         };
       },
       true, false, true, "Upgrading"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Exec("DELETE FROM instances");
    Exec("DELETE FROM tessik_messages");
    auto cl = Reread(cluster_.ID);
    // A case may leave the cluster "disabled", and an install on such a cluster is refused before
    // any of the road is reached.
    cl.Status = "enabled";
    ASSERT_FALSE(db::updateFields(h(), cl, "cluster", {"Status"}));
    simVMs_ = json::array();
    onStop = nullptr, onPause = nullptr, failStop.clear();
    // The checks below ask whether a call was made at all, so calls left from an earlier case
    // would make them pass or fail wrongly.
    sim().Reset();
    const uint32_t vm = VM(1, "ACTIVE");
    sim().SetState({{"tessik_messages", {Msg(10, "2.0.0", true)}}});
    Refresh();
    const uint32_t id = StoredByQuenlorID(10).ID;
    c.arrange();
    auto [ans, err] = NewTessikCtrl(*ctx).InstallTessikMessage(id, false);
    ASSERT_FALSE(err) << err.Text();
    // Each case answers 202, since the failures happen after the answer; only the rows and the
    // controller's calls can show them.
    EXPECT_EQ(ans.first, 202);
    WaitIdle();
    EXPECT_EQ(Calls("api/tessik/messages/10/install") > 0, c.installSent);
    // Looks at VM 1 alone. In the failed shut-off it is VM 9 that does not stop, and VM 1 has to
    // be brought back.
    EXPECT_EQ(Calls("api/instances/1/start") > 0, c.started);
    EXPECT_EQ(Row(vm).ActiveBeforeUpdate, c.markKept);
    if (c.status) EXPECT_EQ(StoredByQuenlorID(10).UpgradeStatus, c.status);
  }
}

TEST_F(TessikTest, ForcedOrNonRebootingInstallsGoStraightToTheController) {
  VM(1, "ACTIVE");
  sim().SetState({{"tessik_messages", {Msg(10, "2.0.0", true), Msg(11, "2.0.1", false)}}});
  Refresh();
  int stops = 0;
  onStop = [&] { ++stops; };
  // One pair per reason to skip the shut-off: message 10 reboots but is forced, message 11 is not
  // forced but does not reboot. The second is accepted right after the first, as no background
  // wait holds the cluster.
  for (auto [qid, force] : {std::pair<uint32_t, bool>{10, true}, {11, false}}) {
    auto [ans, err] = NewTessikCtrl(*ctx).InstallTessikMessage(StoredByQuenlorID(qid).ID, force);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(ans.first, 200);
    EXPECT_EQ(ans.second.UpgradeStatus, "Upgrading");
  }
  WaitIdle();
  EXPECT_EQ(stops, 0);
  EXPECT_EQ(pauses_, 0);  // no wait was started
  // A refused install is answered, not shown as "Upgrading".
  sim().Fault({{"kind", "error"}, {"path", "api/tessik/messages/11/install"},
               {"body", {{"code", 7}, {"message", "busy"}, {"errors", json::array()}}}});
  // The loop left this row at "Upgrading"; setting it back lets the last check show that a refused
  // install does not write that status.
  Exec("UPDATE tessik_messages SET upgrade_status = 'Downloaded' WHERE quenlor_id = 11");
  auto [ans, err] = NewTessikCtrl(*ctx).InstallTessikMessage(StoredByQuenlorID(11).ID, false);
  ASSERT_TRUE(err);
  // Without a shut-off the request is made within the call, so the refusal reaches the caller
  // directly and not through the message's status.
  EXPECT_EQ(err.Status(), 422);
  EXPECT_EQ(StoredByQuenlorID(11).UpgradeStatus, "Downloaded");
}

}  // namespace
}  // namespace models
