// The mirrors of images, flavors, datastores, node disks and vdisks, and the image download
// wait, against a real database and the simulated controller (tests/sim/quenlor) run as a
// process of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/test_clock.hpp"
#include "confs/confs.hpp"
#include "models/storage/datastores.hpp"
#include "db/db_test_fixture.hpp"
#include "db/instances/instance.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "db/backups/vm_backup.hpp"
#include "db/storage/vdisk.hpp"
#include "models/storage/disks.hpp"
#include "models/storage/flavors.hpp"
#include "models/storage/images.hpp"
#include "peer/pulls.hpp"
#include "peer/testing/quenlor_sim.hpp"
#include "models/storage/vdisks.hpp"

namespace models {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// One simulator process serves every test in the binary and starts on first use. Its state
// outlives a test, so each set-up has to reset it.
peer::testing::QuenlorSim& sim() {
  static peer::testing::QuenlorSim s;
  return s;
}

// The log sink is a plain function without access to the fixture, so the running test's lines are
// reached through this pointer. While it is null, lines are dropped.
std::vector<std::string>* captured = nullptr;
void Capture(uxlog::Level, std::string_view line) {
  if (captured) captured->emplace_back(line);
}

// One step of a pull table: the controller's state, the cluster's status, a fault, and the
// stored rows afterwards, each described by `show`.
struct Step {
  // Names the step in a failed comparison, as the steps of a table share one check.
  const char* name;
  Json state;
  std::string status = "enabled";
  // Null means the controller answers normally.
  Json fault = nullptr;
  // The order does not matter, since both sides are sorted. The texts begin with the row's own ID,
  // which is what tells a row rewritten in place from one deleted and inserted again.
  std::vector<std::string> want;
};

// Gives each test a database, the reset simulator, a scratch working directory, captured log lines
// and one enabled cluster whose port leads to the simulator. Pulls run by their registered names,
// so the registration is exercised along with the pull.
class Storage : public db::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // The pulls under the names the asset sync runs them by, as the server's wiring registers them.
    peer::RegisterPull("UpdateFlavorsForCluster", &UpdateFlavorsForCluster);
    peer::RegisterPull("UpdateDisksForCluster", &UpdateDisksForCluster);
    peer::RegisterPull("UpdateImagesForCluster", &UpdateImagesForCluster);
    peer::RegisterPull("UpdateDatastoresForCluster", &UpdateDatastoresForCluster);
    peer::RegisterPull("UpdateVDisksForCluster", &UpdateVDisksForCluster);
    // mkdtemp writes the final name into this buffer, so it must be a writable array and not a
    // pointer to a literal.
    char t[] = "/tmp/storage_test_XXXXXX";
    dir_ = mkdtemp(t);
    // Remembered before the change of directory, because the tear-down must step out of the
    // scratch directory before deleting it.
    old_ = fs::current_path();
    fs::current_path(dir_);  // the connector keeps its session files here
    peer::testing::UseSimCredentials();
    // The configuration is shared by the whole process and some tests shorten this limit, so every
    // set-up puts it back.
    confs::Conf.DownloadImageTimeout = 7200;
    sim().Reset();
    // Set before the sink is installed, so that no line arrives while there is nowhere to keep it.
    captured = &lines;
    uxlog::SetSinkForTest(&Capture);
    // The row has to exist because the image pull and the controller calls by cluster ID read the
    // cluster from the database. Creating it also fills in cluster.ID for the later queries.
    cluster.Name = "c1", cluster.Status = "enabled", cluster.Port = sim().port;
    ASSERT_FALSE(cluster.Create(h()));
  }
  void TearDown() override {
    // Pending lines are delivered while the vector is still alive; only then are the sink and the
    // pointer taken away.
    uxlog::Flush();
    uxlog::SetSinkForTest(nullptr);
    captured = nullptr;
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  bool Logged(const std::string& needle) {
    // Lines may still be on their way to the sink, so they are flushed before the search. The
    // vector is not emptied between steps, so a match means the line appeared at some point in the
    // test.
    uxlog::Flush();
    for (const auto& l : lines)
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }
  // Runs the pull registered under `name` after the step's set-up; the cluster row is given
  // the step's status.
  void Pull(const std::string& name, const Json& state, const std::string& status, const Json& fault) {
    sim().SetState(state);
    // The tables rely on a fault not outliving its step: the step after a faulty one expects a
    // normal answer.
    if (!fault.is_null()) sim().Fault(fault);
    // A copy takes the step's status, so the fixture's own cluster stays enabled.
    db::Cluster given = cluster;
    given.Status = status;
    // Saved as well as passed on, because the image pull uses only the ID of the given cluster and
    // reads the status from the database.
    if (auto err = db::saveRow(h(), given, "clusters")) FAIL() << err.Text();
    // The result tells only whether the name is registered. A pull that fails only logs, so its
    // outcome is judged by the stored rows.
    ASSERT_TRUE(peer::RunPull(name, ctx, given)) << name << " is not registered";
  }

  // Runs the steps of a pull table on the cluster, in order.
  template <class Row, class Show>
  void Steps(const std::string& pull, const std::vector<Step>& steps, Show show) {
    // Rows carry over from one step to the next, so each step starts from what the last one left,
    // and reordering a table changes its meaning.
    for (const auto& s : steps) {
      Pull(pull, s.state, s.status, s.fault);
      auto [rows, err] = db::FindByCluster<Row>(db::DBHandle, cluster.ID);
      ASSERT_FALSE(err) << err.Text();
      std::vector<std::string> got;
      for (const auto& r : rows) got.push_back(show(r));
      // Sorted as text on both sides, so the order in which the database returns rows plays no
      // part.
      std::sort(got.begin(), got.end());
      auto want = s.want;
      std::sort(want.begin(), want.end());
      // An expectation rather than an assertion, so one wrong step does not hide the results of
      // those after it.
      EXPECT_EQ(got, want) << s.name;
    }
  }

  std::vector<std::string> lines;
  db::Cluster cluster;
  // The context is built before the set-up runs, and the download tests change confs::Conf later
  // still, counting on the context to see the new value.
  app::Context ctx{uxlog::RequestLog("req-1", "admin"), db::DBHandle, confs::Conf};
  std::string dir_;
  fs::path old_;
};

Json flavor(int id, const std::string& name, int vcpus) {
  return {{"id", id}, {"name", name}, {"vcpus", vcpus}, {"memory_mb", 512}, {"root_disk_gb", 10}};
}

// Each row reads as row ID, controller ID after q, name and CPU count. In the second step
// controller ID 8 keeps row 2 and 7 loses row 1, while 9, listed twice, ends as the single row 3
// with the later values. In the last step 8 comes back as row 4, because its old row was deleted
// and not revived.
TEST_F(Storage, FlavorPull) {
  std::vector<Step> steps = {
      {"new flavors are inserted", {{"flavors", {flavor(7, "small", 1), flavor(8, "big", 4)}}}, "enabled", nullptr,
       {"1 q7 small 1", "2 q8 big 4"}},
      {"listed ones are rewritten in place, missing ones removed, a repeated one written twice",
       {{"flavors", {flavor(8, "big", 8), flavor(9, "x", 1), flavor(9, "y", 2)}}}, "enabled", nullptr,
       {"2 q8 big 8", "3 q9 y 2"}},
      {"a disabled cluster changes nothing", {{"flavors", Json::array()}}, "disabled", nullptr,
       {"2 q8 big 8", "3 q9 y 2"}},
      {"any other status is pulled", {{"flavors", {flavor(8, "big", 8)}}}, "Initializing Cluster", nullptr,
       {"2 q8 big 8"}},
      {"a 2xx body that is no list changes nothing", {{"flavors", Json::array()}}, "enabled",
       {{"kind", "not_json"}, {"path", "api/flavors"}}, {"2 q8 big 8"}},
      {"an error answer changes nothing", {{"flavors", Json::array()}}, "enabled",
       {{"kind", "error"}, {"path", "api/flavors"}, {"status", 500}}, {"2 q8 big 8"}},
      {"an empty list removes every flavor; one listed again gets a new row", {{"flavors", Json::array()}},
       "enabled", nullptr, {}},
      {"listed again", {{"flavors", {flavor(8, "big", 8)}}}, "enabled", nullptr, {"4 q8 big 8"}},
  };
  Steps<db::Flavor>(
      "UpdateFlavorsForCluster", steps,
      [](const db::Flavor& f) {
        return std::to_string(f.ID) + " q" + std::to_string(f.QuenlorID) + " " + f.Name + " " + std::to_string(f.VCPUs);
      });
  // Several steps expect unchanged rows for different reasons; the two log lines show that both
  // the disabled cluster and the failed fetch were met.
  EXPECT_TRUE(Logged("cannot retrieve flavors, cluster is disabled"));
  EXPECT_TRUE(Logged("failed to retrieve flavors from API"));
}

// The file name is the name plus .img, which is how the download tests' backup.img finds an image
// called backup. The size is above 4294967295, so a cut to 32 bits anywhere on the way would show,
// and the progress is filled in so that storing it would show too.
Json image(int id, const std::string& name, const std::string& status = "enabled") {
  return {{"id", id}, {"name", name}, {"filename", name + ".img"}, {"status", status}, {"location", "local"},
          {"progress", "50%"}, {"filesize", 5000000000LL}};
}

// The second step lists controller ID 4 twice: the first entry turns row 2 disabled, and the
// second finds the same row and leaves it enabled as alp2. Here a cluster that is still
// initializing is skipped, whereas the flavor pull goes ahead with that same status.
TEST_F(Storage, ImagePull) {
  std::vector<Step> steps = {
      {"new images are inserted, without their progress", {{"images", {image(3, "deb"), image(4, "alp")}}},
       "enabled", nullptr, {"1 q3 deb enabled  5000000000", "2 q4 alp enabled  5000000000"}},
      {"rewritten in place; a repeated one written twice, the later wins; the missing one removed",
       {{"images", {image(4, "alp", "disabled"), image(4, "alp2")}}}, "enabled", nullptr,
       {"2 q4 alp2 enabled  5000000000"}},
      {"only an enabled cluster is pulled", {{"images", Json::array()}}, "Initializing Cluster", nullptr,
       {"2 q4 alp2 enabled  5000000000"}},
      {"a 2xx body that is no list changes nothing", {{"images", Json::array()}}, "enabled",
       {{"kind", "not_json"}, {"path", "api/images"}}, {"2 q4 alp2 enabled  5000000000"}},
      {"an empty list removes every image", {{"images", Json::array()}}, "enabled", nullptr, {}},
  };
  Steps<db::Image>(
      "UpdateImagesForCluster", steps,
      [](const db::Image& i) {
        // Progress is printed on purpose: being empty, it leaves the two spaces between status and
        // size in the expected texts.
        return std::to_string(i.ID) + " q" + std::to_string(i.QuenlorID) + " " + i.Name + " " + i.Status + " " +
               i.Progress + " " + std::to_string(i.Filesize);
      });
  EXPECT_TRUE(Logged("Cluster is not enabled"));
  // Images are deleted for good, not only marked.
  uint32_t left = 0;
  // Counts the table directly, past the finder the steps use, so a row that was only marked as
  // deleted would still be counted.
  base::Error e = h().Query("SELECT COUNT(*) FROM images", {}, [&](const sql::Row& r) { left = r.UInt(0); });
  // Needed because left starts at 0, the very value expected: a failed query would otherwise pass
  // as an empty table.
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(left, 0u);
}

TEST_F(Storage, ImagePullOfAnUnknownCluster) {
  db::Cluster ghost = cluster;
  // Only the ID is changed. The copy still says enabled and still has the simulator's port, so a
  // pull that trusted the object would have made a call, and the empty call list shows that it
  // stopped at the missing row.
  ghost.ID = 999;
  ASSERT_TRUE(peer::RunPull("UpdateImagesForCluster", ctx, ghost));
  EXPECT_TRUE(Logged("ClusterID does not exist."));
  EXPECT_TRUE(sim().Calls("api/images").empty());
}

// The controller's ID of a datastore is text, where flavors, images and vdisks have numbers.
Json ds(const std::string& id, const std::string& name) {
  return {{"id", id}, {"name", name}, {"replicas", 2}, {"state", "online"}, {"total_mb", 100}};
}

TEST_F(Storage, DatastorePull) {
  std::vector<Step> steps = {
      {"new datastores", {{"datastores", {ds("ds-a", "a"), ds("ds-b", "b")}}}, "enabled", nullptr,
       {"1 ds-a a 2", "2 ds-b b 2"}},
      {"rewritten in place, missing one removed", {{"datastores", {ds("ds-b", "b2")}}}, "enabled", nullptr,
       {"2 ds-b b2 2"}},
      {"a disabled cluster changes nothing", {{"datastores", Json::array()}}, "disabled", nullptr, {"2 ds-b b2 2"}},
      {"a 2xx body that is no list changes nothing", {{"datastores", Json::array()}}, "enabled",
       {{"kind", "not_json"}, {"path", "api/datastores"}}, {"2 ds-b b2 2"}},
      {"an empty list removes every datastore", {{"datastores", Json::array()}}, "enabled", nullptr, {}},
  };
  // The last field is the replica count, 2 in each record, so the name is what shows the rewrite
  // of row 2 from b to b2.
  Steps<db::Datastore>(
      "UpdateDatastoresForCluster", steps,
      [](const db::Datastore& d) {
        return std::to_string(d.ID) + " " + d.QuenlorID + " " + d.Name + " " + std::to_string(d.Replicas);
      });
  EXPECT_TRUE(Logged("cannot retrieve datastores, cluster is disabled"));
}

Json disk(const std::string& group, const std::string& device, const std::string& ip, const std::string& datastore = "",
          bool init = true) {
  return {{"id", group + "/" + device + "@" + ip}, {"zkgroup_id", group}, {"device", device}, {"ip", ip},
          {"datastore", datastore}, {"is_initialised", init}, {"total_mb", 10}};
}

TEST_F(Storage, DiskPull) {
  db::Datastore store;
  // Stored before the pulls so that a disk naming ds-a has something to link to. It gets row ID 1,
  // hence the ds1 in the expected texts.
  store.ClusterID = cluster.ID, store.QuenlorID = "ds-a", store.Name = "a";
  ASSERT_FALSE(store.Create(h()));
  // In the second step the parts a, bc and an empty address, and ab, c and an empty address, both
  // run together as abc. They must still end as two rows, 4 and 5, while g1 sda keeps row 1.
  std::vector<Step> steps = {
      {"new disks, linked to the stored datastore the controller names; unconfigured ones too",
       {{"disks", {disk("g1", "sda", "10.0.0.1", "ds-a"), disk("g1", "sdb", "10.0.0.1", "", false),
                   disk("g1", "sdc", "10.0.0.1", "ds-unknown")}}},
       "enabled", nullptr, {"1 g1 sda 10.0.0.1 ds1 init", "2 g1 sdb 10.0.0.1 null -", "3 g1 sdc 10.0.0.1 null init"}},
      {"the key keeps its three parts apart: these are two disks, and neither is one of the stored",
       {{"disks", {disk("g1", "sda", "10.0.0.1", "ds-a"), disk("a", "bc", ""), disk("ab", "c", "")}}}, "enabled",
       nullptr, {"1 g1 sda 10.0.0.1 ds1 init", "4 a bc  null init", "5 ab c  null init"}},
      {"the same triple twice is one row, the later record wins",
       {{"disks", {disk("g1", "sda", "10.0.0.1", "ds-a"), disk("g1", "sda", "10.0.0.1", "", false)}}}, "enabled",
       nullptr, {"1 g1 sda 10.0.0.1 null -"}},
      {"a disabled cluster changes nothing", {{"disks", Json::array()}}, "disabled", nullptr,
       {"1 g1 sda 10.0.0.1 null -"}},
      {"a 2xx body that is no list changes nothing", {{"disks", Json::array()}}, "enabled",
       {{"kind", "not_json"}, {"path", "api/disks"}}, {"1 g1 sda 10.0.0.1 null -"}},
      {"an empty list removes every disk", {{"disks", Json::array()}}, "enabled", nullptr, {}},
  };
  Steps<db::Disk>(
      "UpdateDisksForCluster", steps,
      [](const db::Disk& d) {
        // The link is optional: a disk that names no datastore, or one that is not stored, such as
        // ds-unknown, shows null.
        return std::to_string(d.ID) + " " + d.ZKGroupID + " " + d.Device + " " + d.IP + " " +
               (d.DatastoreID ? "ds" + std::to_string(*d.DatastoreID) : "null") + " " +
               (d.IsInitialised ? "init" : "-");
      });
  // The pull asks for the unconfigured disks as well.
  auto calls = sim().Calls("api/disks");
  // An assertion, because the next line reads the first call and there must be one.
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0]["query"], "unconfigured_disks=true");
  EXPECT_TRUE(Logged("cannot retrieve disks, cluster is disabled"));
}

// The attached machine is given as text holding the controller's ID of the instance, and an empty
// text means none.
Json vdisk(int id, const std::string& name, const std::string& vm) {
  return {{"id", id}, {"name", name}, {"members", {"n1", "n2"}}, {"vm_attached", vm},
          {"actions", {{{"action", "snap"}, {"label", "Snapshot"}}}}};
}

TEST_F(Storage, VDiskPull) {
  db::Instance vm;
  // The instance has controller ID 42 and row ID 1, so the two numbers cannot be mistaken for each
  // other in the results.
  vm.ClusterID = cluster.ID, vm.QuenlorID = 42;
  ASSERT_FALSE(db::createRow(h(), vm, "instances"));
  // The text 42 finds the instance and shows as vm1, with the stored text being 1, the row's ID,
  // and not 42. The text 43 matches no row, and 4x must not be read as the number at its start, so
  // both end without a link and with an empty text.
  std::vector<Step> steps = {
      {"linked to the stored instance the controller names, else to none",
       {{"vdisks", {vdisk(1, "root", "42"), vdisk(2, "data", "43"), vdisk(3, "x", "4x"), vdisk(4, "", "")}}},
       "enabled", nullptr,
       {"1 q1 root vm1 '1' n1,n2", "2 q2 data - '' n1,n2", "3 q3 x - '' n1,n2", "4 q4  - '' n1,n2"}},
      {"rewritten in place, the link follows, missing ones removed", {{"vdisks", {vdisk(1, "root", "")}}},
       "enabled", nullptr, {"1 q1 root - '' n1,n2"}},
      {"a disabled cluster changes nothing", {{"vdisks", Json::array()}}, "disabled", nullptr,
       {"1 q1 root - '' n1,n2"}},
      {"a 2xx body that is no list changes nothing", {{"vdisks", Json::array()}}, "enabled",
       {{"kind", "not_json"}, {"path", "api/vdisks"}}, {"1 q1 root - '' n1,n2"}},
      {"an empty list removes every vdisk", {{"vdisks", Json::array()}}, "enabled", nullptr, {}},
  };
  Steps<db::VDisk>(
      "UpdateVDisksForCluster", steps,
      [](const db::VDisk& v) {
        return std::to_string(v.ID) + " q" + std::to_string(v.QuenlorID) + " " + v.Name + " " +
               (v.InstanceID ? "vm" + std::to_string(*v.InstanceID) : "-") + " '" + v.VMAttached + "' " + v.Members;
      });
  EXPECT_TRUE(Logged("cannot retrieve vDisks, cluster is disabled"));
}

TEST_F(Storage, RefreshOfTheImageList) {
  // The simulator adds these images to its list only when it is asked to refresh, so finding one
  // later proves that the request took effect.
  sim().SetState({{"images_on_refresh", {image(9, "backup")}}});
  db::Cluster dead = cluster;
  // ID 0 makes the copy a new row instead of a second write of the first cluster. Its port is one
  // where the test expects no answer.
  dead.ID = 0, dead.Port = 9;
  ASSERT_FALSE(dead.Create(h()));
  struct Case {
    const char* name;
    uint32_t cluster;
    Json fault;
    // Both success and a missing answer have status 0, so the body column is needed to tell them
    // apart.
    int status;
    std::string body;  // "": no error; "*": the connector's own error
  } cases[] = {
      {"accepted", cluster.ID, nullptr, 0, ""},
      {"refused, whatever the body", cluster.ID,
       {{"kind", "error"}, {"path", "api/images"}, {"method", "PUT"}, {"status", 409}}, 500,
       R"({"errors":["Failed to refresh images on the Quenlor API"],"result":"FAILURE"})"},
      {"no cluster", 999, nullptr, 404, R"({"code":10101106,"message":"Cluster 999 not found","errors":[]})"},
      {"no answer", dead.ID, nullptr, 0, "*"},
  };
  for (const auto& c : cases) {
    if (!c.fault.is_null()) sim().Fault(c.fault);
    auto [ok, err] = NewImageCtrl(ctx).refreshOnQuenlor(c.cluster);
    EXPECT_EQ(err.Status(), c.status) << c.name;
    if (c.body.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
    } else if (c.body == "*") {
      // The text comes from the connector, so only the presence of an error is checked.
      EXPECT_TRUE(err) << c.name;
    } else {
      EXPECT_EQ(errors::ErrorBody({err}), c.body) << c.name;
    }
  }
  // The accepted refresh made the controller list the backup.
  EXPECT_EQ(sim().State()["images"].size(), 1u);
  // Two of the four cases reach the simulator: the unknown cluster stops at the database, and the
  // other cluster's request goes to a different port.
  EXPECT_EQ(sim().Calls("api/images", "PUT").size(), 2u);
}

// ---- the download and the wait

class Download : public Storage {
 protected:
  // Adds what a download needs besides the cluster: a resource group that leads to it, and a
  // backup row, without which a file name is refused even if the controller lists it.
  void SetUp() override {
    Storage::SetUp();
    db::ResourceGroup rg;
    rg.ClusterID = cluster.ID, rg.Name = "rg";
    ASSERT_FALSE(db::createRow(h(), rg, "resource_groups"));
    rgID = rg.ID;
    db::Template backup;
    backup.ClusterID = cluster.ID, backup.Filename = "backup.img";
    ASSERT_FALSE(db::createRow(h(), backup, "templates"));
  }
  struct Waited {
    uint32_t id = 0;
    // Set to 200 by the helper when there is no error, since a success carries no status of its
    // own.
    int status = 0;
    std::string error;
    int sleeps = 0;
  };
  // Runs one download with a fake clock. By default a pause takes no real time, so long limits are
  // tested at once; a real step is for tests where the simulator has to finish a delay measured in
  // real time.
  Waited Wait(const std::string& filename, std::chrono::milliseconds realStep = std::chrono::milliseconds(0)) {
    auto ctrl = NewImageCtrl(ctx);
    Waited w;
    app::TestClock clock;
    clock.pause = [&](std::chrono::milliseconds s) {
      // Checks each pause, so a change of the polling step fails here and not only in the counts.
      EXPECT_EQ(s, std::chrono::seconds(10));
      ++w.sleeps;
      std::this_thread::sleep_for(realStep);
    };
    auto [dl, err] = ctrl.downloadByFilenameAndWaitEnabled(rgID, filename, "admin");
    w.id = dl.ID, w.status = err ? err.Status() : 200, w.error = err ? errors::ErrorBody({err}) : "";
    return w;
  }
  // Counts reads of the image itself; the download request has a longer path and is not included.
  size_t Reads(int id) { return sim().Calls("api/images/" + std::to_string(id)).size(); }
  uint32_t rgID = 0;
};

TEST_F(Download, WaitsUntilTheImageIsUsable) {
  // The download takes 0.3 real seconds and each pause 100 real milliseconds, so a few rounds are
  // needed. How many depends on timing, which is why at least one sleep is expected and not an
  // exact number.
  sim().SetState({{"images", {image(5, "other"), image(6, "backup", "disabled"), image(7, "backup", "disabled")}},
               {"image_download_delay", 0.3}});
  auto w = Wait("backup.img", std::chrono::milliseconds(100));
  EXPECT_EQ(w.status, 200) << w.error;
  EXPECT_EQ(w.id, 6u);  // the first listed image of that file name
  EXPECT_GE(w.sleeps, 1);
  EXPECT_EQ(sim().Calls("api/images/6/download").size(), 1u);
  EXPECT_TRUE(sim().Calls("api/images/7/download").empty());
  EXPECT_TRUE(Logged("went to enabled state on cluster " + std::to_string(cluster.ID)));
}

TEST_F(Download, WaitEndsAtTheFirstJudgedStatus) {
  // A time-out and an error status end in the same body, so one text serves all the failing cases.
  const std::string failed = R"({"errors":["Image did not go into enabled state after download."],"result":"FAILURE"})";
  struct Case {
    const char* name;
    Json img;
    double delay;
    std::string result;
    int64_t timeout;
    int status;
    int sleeps;
    // One more than the sleeps in every case, since the first read comes before any pause. With a
    // limit of 25 the counter goes 10, 20, 30 and ends the wait after three sleeps and four reads.
    size_t reads;
  } cases[] = {
      {"already enabled: no sleep", image(6, "backup"), 0, "enabled", 7200, 200, 0, 1},
      {"capital Enabled counts", image(6, "backup", "Enabled"), 0, "enabled", 7200, 200, 0, 1},
      {"error on the first read fails at once", image(6, "backup", "disabled"), 0, "error", 7200, 500, 0, 1},
      {"time-out 0: only the first read", image(6, "backup", "disabled"), 3600, "enabled", 0, 500, 0, 1},
      {"time-out 25: read after 10, 20 and 30 counted seconds", image(6, "backup", "disabled"), 3600, "enabled", 25,
       500, 3, 4},
  };
  for (const auto& c : cases) {
    // Also clears the recorded calls, so the reads counted below belong to this case alone.
    sim().Reset();
    // A delay of 3600 keeps the image downloading for the whole case, so that only the limit can
    // end the wait.
    sim().SetState({{"images", {c.img}}, {"image_download_delay", c.delay}, {"image_download_result", c.result}});
    confs::Conf.DownloadImageTimeout = c.timeout;
    auto w = Wait("backup.img");
    EXPECT_EQ(w.status, c.status) << c.name;
    if (c.status != 200) {
      EXPECT_EQ(w.error, failed) << c.name;
    }
    EXPECT_EQ(w.sleeps, c.sleeps) << c.name;
    EXPECT_EQ(Reads(6), c.reads) << c.name;
  }
  EXPECT_TRUE(Logged("Image ID 6 went to enabled state on cluster " + std::to_string(cluster.ID) + " after 0 seconds."));
  // Left by the case with a limit of 25. The 30 seconds are counted, not lived through, and show
  // that the wait goes one step past a limit that is no multiple of ten.
  EXPECT_TRUE(Logged("Image ID 6 in status downloading on cluster " + std::to_string(cluster.ID) + " after 30 seconds."));
}

TEST_F(Download, RefusalsBeforeTheWait) {
  sim().SetState({{"images", {image(6, "backup", "disabled"), image(8, "stray")}}});
  // A backup row for stray.img, used further down, where the controller no longer lists such an
  // image.
  db::Template stray;
  stray.Filename = "stray.img";
  ASSERT_FALSE(db::createRow(h(), stray, "templates"));
  db::ResourceGroup orphan;
  // No cluster row has this ID, so the group is found and the role accepted before the cluster
  // lookup fails.
  orphan.ClusterID = 999, orphan.Name = "orphan";
  ASSERT_FALSE(db::createRow(h(), orphan, "resource_groups"));
  struct Case {
    const char* name;
    uint32_t rg;
    std::string file;
    int status;
    std::string body;
  } cases[] = {
      {"no backup of that name, though the cluster lists it", rgID, "other.img", 404,
       R"({"code":10101102,"message":"Image other.img not found","errors":[]})"},
      {"the file name differs in case", rgID, "BACKUP.img", 404,
       R"({"code":10101102,"message":"Image BACKUP.img not found","errors":[]})"},
      {"no resource group", 999, "backup.img", 404,
       R"({"code":10101104,"message":"Resource Group 999 not found","errors":[]})"},
      {"the group's cluster has no row", orphan.ID, "backup.img", 404,
       R"({"code":10101101,"message":"Cluster 999 not found","errors":[]})"},
  };
  for (const auto& c : cases) {
    auto ctrl = NewImageCtrl(ctx);
    // The role is admin in each case, so the permission check lets them through and the refusal
    // comes from the lookup under test.
    auto [dl, err] = ctrl.downloadByFilenameAndWaitEnabled(c.rg, c.file, "admin");
    EXPECT_EQ(err.Status(), c.status) << c.name;
    EXPECT_EQ(errors::ErrorBody({err}), c.body) << c.name;
  }
  EXPECT_TRUE(sim().Calls("api/images/{id}/download").empty());

  // A backup row with no image of that name on the cluster.
  sim().SetState({{"images", {image(6, "backup", "disabled")}}});
  // The backup row passes the first check and the search of the controller's list fails. The code
  // and text are the same as for a missing backup, so a caller cannot tell the two apart.
  auto [dl, err] = NewImageCtrl(ctx).downloadByFilenameAndWaitEnabled(rgID, "stray.img", "admin");
  EXPECT_EQ(errors::ErrorBody({err}), R"({"code":10101102,"message":"Image stray.img not found","errors":[]})");
  // A role without a pair on the group.
  auto [dl2, err2] = NewImageCtrl(ctx).downloadByFilenameAndWaitEnabled(rgID, "backup.img", "nobody");
  // The group, backup and image all exist for this call, so the role alone causes the refusal.
  EXPECT_EQ(err2.Status(), 403);
  EXPECT_EQ(errors::ErrorBody({err2}), R"({"code":10100002,"message":"User with Role: nobody does not have access on the RG )" +
                                          std::to_string(rgID) + R"(","errors":[]})");
}

}  // namespace
}  // namespace models
