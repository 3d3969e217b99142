// A schedule's job against the simulated controller, with the clock of the test: the minute
// check's transitions, one firing that takes a backup, and status writes that keep the run date.
#include <gtest/gtest.h>

#include <mutex>

#include "app/test_clock.hpp"
#include "models/backups/backups.hpp"
#include "peer/testing/cluster_sim_fixture.hpp"
#include "db/clusters/alert.hpp"
#include "db/instances/instance.hpp"
#include "db/providers/provider.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "db/backups/vm_backup.hpp"
#include "models/backups/scheduled_snapshots.hpp"

namespace models {
namespace {

// Puts the application and the job tables on one settable clock and keeps fired jobs in a list, so
// a test decides when time moves and when a job runs. The stored provider, cluster, group and VM
// are what a backup needs to get through.
class SnapshotJobRuns : public peer::testing::ClusterSimTest {
 protected:
  void SetUp() override {
    ClusterSimTest::SetUp();
    clock = cron::Clock::from_time_t(1767261600);  // 2026-01-01T10:00:00Z
    testClock.now = [this] { return clock; };
    // Each table takes these options when addCronTask makes it, so they must be set before any
    // schedule is registered.
    CronSnapsJobs().options.now = [this] { return clock; };
    // Firings are kept, not run: the test runs them itself.
    CronSnapsJobs().options.runner = [this](cron::Table::Job job) {
      std::lock_guard<std::mutex> g(mu);
      fired.push_back(std::move(job));
    };
    db::Provider p;
    p.Mode = "GENERAL_STORAGE";
    ASSERT_FALSE(p.Create(h()));
    // The provider is stored first because the cluster refers to it by ID, as the group and the VM
    // then refer to the cluster.
    cluster = StoredCluster("enabled");
    cluster.GeneralStorageProviderID = p.ID;
    ASSERT_FALSE(cluster.Update(h()));
    db::ResourceGroup rg;
    rg.Name = "g1", rg.ClusterID = cluster.ID, rg.QuenlorID = 1;
    ASSERT_FALSE(rg.Create(h()));
    rgID = rg.ID;
    db::Instance vm;
    vm.Name = "vm", vm.ClusterID = cluster.ID, vm.ResourceGroupID = rg.ID, vm.QuenlorID = 30, vm.UUID = "u-30";
    vm.State = "ACTIVE";
    ASSERT_FALSE(vm.Create(h()));
    vmID = vm.ID;
    // The simulated instance must carry the same id 30 and UUID "u-30" as the stored VM.
    sim().SetState({{"instances", json::array({{{"id", 30}, {"uuid", "u-30"}, {"name", "vm"}}})},
                    {"template_step_seconds", 30}});
  }
  void TearDown() override {
    // The tables are taken out under the lock and stopped after it is released, as in Delete, so a
    // job that needs the lock can finish.
    std::map<uint32_t, std::unique_ptr<cron::Table>> tables;
    {
      std::lock_guard<std::mutex> g(CronSnapsJobs().mu);
      tables.swap(CronSnapsJobs().tables);
    }
    for (auto& [id, t] : tables) t->Stop();
    // The job table object outlives each test, and its callbacks capture this fixture; clearing
    // them leaves no pointer to a destroyed one.
    CronSnapsJobs().options = {};
    ClusterSimTest::TearDown();
  }

  // Writes the row directly, without validate, so tests can store past or malformed dates that
  // Create would refuse.
  db::ScheduledSnapshot Schedule(const std::string& frequency, const std::string& start, const std::string& end,
                                 const std::string& time) {
    db::ScheduledSnapshot s;
    s.UUID = "job-" + frequency;
    s.ResourceGroupID = rgID, s.InstanceID = vmID, s.Status = "pending", s.Frequency = frequency;
    s.StartDateAt = start, s.EndDateAt = end, s.Time12H = time;
    EXPECT_FALSE(s.Create(h()));
    return s;
  }
  db::ScheduledSnapshot Row(uint32_t id) {
    auto [s, err] = db::GetScheduledSnapshot(h(), id);
    EXPECT_FALSE(err) << err.Text();
    return s;
  }
  bool HasTable(uint32_t id) {
    std::lock_guard<std::mutex> g(CronSnapsJobs().mu);
    return CronSnapsJobs().tables.count(id) > 0;
  }
  // The map keeps ownership: the pointer is valid only until the schedule's table is replaced or
  // dropped.
  cron::Table* Table(uint32_t id) {
    std::lock_guard<std::mutex> g(CronSnapsJobs().mu);
    auto it = CronSnapsJobs().tables.find(id);
    return it == CronSnapsJobs().tables.end() ? nullptr : it->second.get();
  }

  cron::Time clock;
  app::TestClock testClock;
  // Guards fired, which the runner fills.
  std::mutex mu;
  std::vector<cron::Table::Job> fired;
  db::Cluster cluster;
  uint32_t rgID = 0, vmID = 0;
};

TEST_F(SnapshotJobRuns, MinuteCheckStartsNearSchedulesAndCompletesEndedOnes) {
  auto ctrl = NewSchedSnapCtrl(*ctx);
  // 180 minutes ahead is outside the check's 60-minute window, so this one must stay pending.
  auto later = Schedule("hourly", "2026-01-01", "2026-01-05", "1:00 PM");   // starts in 3 hours
  auto soon = Schedule("hourly", "2026-01-01", "2026-01-05", "10:30 AM");   // in 30 minutes
  auto ended = Schedule("daily", "2025-12-01", "2026-01-01", "9:58 AM");    // ended 2 minutes ago
  // Month 13 breaks only the end date; the start parses, so the error must be the one about the
  // end.
  auto broken = Schedule("daily", "2026-01-01", "2026-13-01", "10:30 AM");
  ctrl.StartAll("admin");
  EXPECT_EQ(Row(broken.ID).Status, "error");
  // The spelling matches the text addCronTask writes; the two have to change together.
  EXPECT_NE(Row(broken.ID).ErrorMessage.find("Could not parse end date adn time of scheduled task"),
            std::string::npos);
  // Its end passed before the registration: no job.
  EXPECT_EQ(Row(ended.ID).Status, "completed");
  EXPECT_FALSE(HasTable(ended.ID));

  ctrl.CheckScheduledSnapshots();
  EXPECT_EQ(Row(later.ID).Status, "pending");
  EXPECT_EQ(Row(soon.ID).Status, "active");
  // Registration makes a table for both schedules; the check only starts the one that is near.
  ASSERT_TRUE(HasTable(soon.ID) && HasTable(later.ID));

  // The schedule's end a minute behind: completed and its table gone.
  clock = cron::Clock::from_time_t(1767261600 + 4 * 86400 + 30 * 60 + 61);
  // The clock now reads 10:31:01 on January 5, 61 seconds after the end at 10:30, just past the
  // check's limit of 60.
  ctrl.CheckScheduledSnapshots();
  EXPECT_EQ(Row(soon.ID).Status, "completed");
  EXPECT_FALSE(HasTable(soon.ID));
}

TEST_F(SnapshotJobRuns, AFiringTakesABackupWithTheScheduleAsJob) {
  auto ctrl = NewSchedSnapCtrl(*ctx);
  auto sn = Schedule("hourly", "2026-01-01", "2026-01-05", "10:30 AM");
  // Registers the job without starting its table, so nothing fires until RunDue is called by hand.
  ctrl.StartAll("admin");
  cron::Table* table = Table(sn.ID);
  ASSERT_NE(table, nullptr);
  clock = cron::Clock::from_time_t(1767261600 + 30 * 60);
  // The clock is moved to 10:30 first, because the job itself also asks the application's clock
  // whether a backup is due.
  ASSERT_EQ(table->RunDue(clock), 1u);
  std::vector<cron::Table::Job> jobs;
  {
    // The jobs are swapped out under the lock and run outside it.
    std::lock_guard<std::mutex> g(mu);
    jobs.swap(fired);
  }
  ASSERT_EQ(jobs.size(), 1u);
  jobs[0]();
  // kickOffBackup passes the schedule's UUID as the backup's job, which is how the row is found
  // again.
  auto [rows, err] = db::GetTemplatesByJobUUID(h(), sn.UUID);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].InstanceID, vmID);
  // The run date is stored only after the backup was created, so it also shows that the firing got
  // that far.
  EXPECT_TRUE(Row(sn.ID).LastRunDate.has_value());

  // The next firing finds the backup still running: refused, with its alert, no second row.
  jobs[0]();
  EXPECT_EQ(db::GetTemplatesByJobUUID(h(), sn.UUID).value.size(), 1u);
  size_t refused = 0;
  // Each comparison adds 0 or 1, so the sum counts the alerts of this type.
  for (const auto& a : db::GetAllAlerts(h()).value) refused += a.ObjectType == "KickOffBackup";
  EXPECT_EQ(refused, 1u);
}

TEST_F(SnapshotJobRuns, AStatusWriteKeepsARunDateStoredMeanwhile) {
  auto ctrl = NewSchedSnapCtrl(*ctx);
  auto row = Schedule("hourly", "2026-01-01", "2026-01-05", "10:30 AM");
  // Taken before the run date is stored, so this copy knows nothing of it.
  ScheduledSnapshot stale = serializeScheduledSnapshot(row);
  row.LastRunDate = clock;
  ASSERT_FALSE(row.Update(h()));
  // Only the ID of the stale copy is used: the row is read again and just its Status column is
  // written. Writing the whole copy back would lose the run date.
  ctrl.UpdateScheduledSnapshotStatus(stale, "active");
  auto now = Row(row.ID);
  EXPECT_EQ(now.Status, "active");
  EXPECT_TRUE(now.LastRunDate.has_value());
}

}  // namespace
}  // namespace models
