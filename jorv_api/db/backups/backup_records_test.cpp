// Backups, moves and scheduled snapshots against a real MariaDB.
#include <gtest/gtest.h>

#include <thread>

#include "db/db_test_fixture.hpp"
#include "db/backups/move_status.hpp"
#include "db/backups/scheduled_snapshot.hpp"
#include "db/backups/vm_backup.hpp"

namespace db {
namespace {

using namespace testing;

// Adds nothing to the base fixture and only gives these tests a suite of their own.
class BackupRecords : public DBTest {};

// Stores a backup with the fields that the lookups filter and sort on. As a free function it goes
// through DBHandle, and it uses EXPECT because ASSERT can't be used where a value is returned.
Template Backup(uint32_t rg, uint32_t inst, const char* status, const char* instUUID, const char* job,
                const char* date) {
  Template t;
  t.ResourceGroupID = rg;
  t.InstanceID = inst;
  t.RemoteStatus = status;
  t.InstanceUUID = instUUID;
  t.JobUUID = job;
  t.Date = date;
  // A marker that differs from the default 0, so the end of the test can tell a row that was read
  // from an empty record. Being negative, it also shows that the sign survives storage.
  t.QuenlorID = -5;
  EXPECT_FALSE(t.Create(DBHandle));
  return t;
}

TEST_F(BackupRecords, TemplateLookups) {
  // The three backups of job-1 go in with falling dates: 2024-03-02, 03-01, 02-28. A result in
  // order of insertion would therefore fail the "oldest first" cases.
  Template running = Backup(1, 10, "", "aaaa-1111", "job-1", "2024-03-02");
  Template done = Backup(1, 10, "Enabled", "aaaa-2222", "job-1", "2024-03-01");
  // Holds a real underscore, while the first row has a dash in that place. The search for "_1111"
  // wants both rows, so the underscore acts as LIKE's mark for any one character.
  Template off = Backup(1, 10, "disabled", "bbbb_1111", "", "2024-03-03");
  // Holds a real percent sign. The search for "aaaa%" still wants all three "aaaa" rows, so the
  // percent sign too acts as a wildcard.
  Template failed = Backup(1, 11, "Error", "aaaa%3333", "job-1", "2024-02-28");
  // Ongoing like the row with the empty status, but in group 2, so it belongs only in the overall
  // ongoing list and not in those of group 1.
  Template copying = Backup(2, 12, "Copying", "cccc", "", "2024-01-01");
  const std::string nf = "DB: Could not find template: record not found";
  Check({
      {"all", Set(GetTemplates(h())), {running.ID, done.ID, off.ID, failed.ID, copying.ID}},
      {"with id", One(GetTemplateWithID(h(), off.ID)), {off.ID}},
      {"rg+id", One(GetTemplateFromResourceGroup(h(), 2, copying.ID)), {copying.ID}},
      {"rg+id other", One(GetTemplateFromResourceGroup(h(), 1, copying.ID)), {}, nf},
      {"by rg", Set(GetTemplatesFromResourceGroup(h(), 1)), {running.ID, done.ID, off.ID, failed.ID}},
      // "disabled" still counts as running here, not in the two others.
      {"ongoing by rg", Set(GetOngoingTemplatesByRG(h(), 1)), {running.ID, off.ID}},
      {"ongoing by rg+vm", Set(GetOngoingTemplatesByRGAndInsID(h(), 1, 10)), {running.ID}},
      {"ongoing", Set(GetTemplatesByOngoing(h())), {running.ID, copying.ID}},
      // A substring of the VM's UUID, oldest date first.
      {"uuid part", Many(GetTemplatesWithUUID(h(), "aaaa")), {failed.ID, done.ID, running.ID}},
      {"uuid with %", Many(GetTemplatesWithUUID(h(), "aaaa%")), {failed.ID, done.ID, running.ID}},
      {"uuid with _", Many(GetTemplatesWithUUID(h(), "_1111")), {running.ID, off.ID}},
      {"uuid none", Many(GetTemplatesWithUUID(h(), "zzzz")), {}},
      {"job, oldest first", Many(GetTemplatesByJobUUID(h(), "job-1")), {failed.ID, done.ID, running.ID}},
  });
  // Created after the checks above, since it would otherwise turn up in the list of all templates.
  Template named;
  named.UUID = "t-uuid";
  named.Filename = "backup.qcow2";
  ASSERT_FALSE(named.Create(h()));
  Check({
      {"by uuid", One(GetTemplatesByUUID(h(), "t-uuid")), {named.ID}},
      {"by file name", One(GetTemplateByFilename(h(), "backup.qcow2")), {named.ID}},
  });
  // Deletes are hard.
  ASSERT_FALSE(named.Delete(h()));
  ASSERT_FALSE(DeleteTemplatesByResourceGroup(h(), 1));
  // Starts at -1, so the check fails if the callback never runs.
  int64_t n = -1;
  // Counts without a filter on deletion, so rows that were merely hidden would show. Of six rows
  // one was deleted by itself and four with group 1, which leaves `copying`.
  ASSERT_FALSE(DBHandle.Query("SELECT COUNT(*) FROM `templates`", {}, [&](const sql::Row& r) { n = r.Int(0); }));
  EXPECT_EQ(n, 1);
  // The row is gone, so the lookup gives a default record with 0 instead of the stored -5.
  EXPECT_EQ(GetTemplateWithID(h(), running.ID).value.QuenlorID, 0);
  EXPECT_EQ(GetTemplateWithID(h(), copying.ID).value.QuenlorID, -5);
}

TEST_F(BackupRecords, TemplateAsJson) {
  Template t;
  t.Name = "b1";
  t.QuenlorID = 3;
  t.HasCloudInit = true;
  ASSERT_FALSE(t.Create(h()));
  auto j = t.ToJson();
  std::vector<std::string> keys;
  // The positions checked below need an object that keeps the order of insertion; sorted keys
  // would not put "ID" ahead of "DeletedAt".
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  ASSERT_EQ(keys.size(), 30u);
  EXPECT_EQ(keys[0], "ID");
  EXPECT_EQ(keys[3], "DeletedAt");
  EXPECT_EQ(keys[4], "QuenlorID");
  EXPECT_EQ(keys[29], "Date");
  // A live record still has the key, with null as its value.
  EXPECT_TRUE(j["DeletedAt"].is_null());
  EXPECT_EQ(j["ID"], t.ID);
  EXPECT_EQ(j["HasCloudInit"], true);
  const std::string created = j["CreatedAt"];
  // The shortest form, such as "2024-03-01T00:00:00Z", has 20 characters, with the T at index 10.
  EXPECT_EQ(created.size() >= 20, true);
  EXPECT_EQ(created[10], 'T');
  // An offset such as "+02:00" takes six characters, so its sign stands at size() - 6.
  EXPECT_TRUE(created.back() == 'Z' || created[created.size() - 6] == '+' || created[created.size() - 6] == '-')
      << created;
  // Date and time up to the seconds fill indexes 0 to 18, so the fraction starts at 19. 1500 ms is
  // one second and a half, hence ".5".
  EXPECT_EQ(FormatRFC3339(sql::Clock::from_time_t(0) + std::chrono::milliseconds(1500)).substr(19, 2), ".5");
}

TEST_F(BackupRecords, Moves) {
  // The lambda captures nothing, so it can't call the fixture's h() and uses DBHandle.
  auto move = [](uint32_t src, uint32_t dest, bool ongoing, uint32_t inst, uint32_t rg) {
    MoveStatus m;
    m.SrcClusterID = src, m.DestClusterID = dest, m.Ongoing = ongoing, m.InstanceID = inst;
    m.SrcResourceGroupID = rg;
    EXPECT_FALSE(m.Create(DBHandle));
    return m;
  };
  MoveStatus m1 = move(1, 2, true, 10, 5);
  // Same source and instance as m1 but finished, so it shows which lookups heed `Ongoing` and
  // which return finished moves too.
  MoveStatus m2 = move(1, 3, false, 10, 5);
  MoveStatus m3 = move(2, 1, true, 11, 6);
  Check({
      {"by id", One(GetMoveStatusByID(h(), m2.ID)), {m2.ID}},
      {"by id none", One(GetMoveStatusByID(h(), 999)), {}, "DB: Could not find move: record not found"},
      {"of instance", Set(GetMoveStatusesForInstance(h(), 10)), {m1.ID, m2.ID}},
      {"of src rg", Set(GetMoveStatusesBySrcResourceGroupID(h(), 6)), {m3.ID}},
      {"ongoing to 2", Set(GetOngoingMovesByDestClusterID(h(), 2)), {m1.ID}},
      {"ongoing to 3", Set(GetOngoingMovesByDestClusterID(h(), 3)), {}},
      {"ongoing from 1", Set(GetOngoingMovesBySrcClusterID(h(), 1)), {m1.ID}},
      {"ongoing", Set(GetOngoingMoves(h())), {m1.ID, m3.ID}},
  });
  // Delete of one move is hard; deletes by cluster only hide.
  ASSERT_FALSE(m2.Delete(h()));
  // Hides m3, which leaves cluster 2; the next call hides m1, which goes there.
  ASSERT_FALSE(DeleteMoveStatusesBySrcCluster(h(), 2));
  ASSERT_FALSE(DeleteMoveStatusesByDestCluster(h(), 2));
  int64_t rows = -1, live = -1;
  // `deleted_at` IS NULL is 1 for a live row and 0 for a hidden one, so the sum counts live rows.
  // With m2 removed and the other two hidden, the result is 2 rows and 0 live.
  ASSERT_FALSE(DBHandle.Query("SELECT COUNT(*), SUM(`deleted_at` IS NULL) FROM `move_statuses`", {},
                              [&](const sql::Row& r) {
                                rows = r.Int(0);
                                live = r.Int(1);
                              }));
  EXPECT_EQ(rows, 2);
  EXPECT_EQ(live, 0);
}

TEST_F(BackupRecords, ScheduledSnapshots) {
  auto sched = [](const char* status, uint32_t inst, uint32_t rg) {
    ScheduledSnapshot s;
    // The UUID is made from the status, so "paused" can be looked up as "s-paused".
    s.Status = status, s.InstanceID = inst, s.ResourceGroupID = rg, s.UUID = std::string("s-") + status;
    EXPECT_FALSE(s.Create(DBHandle));
    return s;
  };
  ScheduledSnapshot pending = sched("pending", 1, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // newest first needs distinct times
  ScheduledSnapshot active = sched("active", 1, 1);
  ScheduledSnapshot completed = sched("completed", 1, 2);
  // "paused" separates the two lists: the incomplete one leaves it out, the non-completed one
  // includes it.
  ScheduledSnapshot odd = sched("paused", 2, 2);
  // Stays live, yet belongs in neither list, so "non-completed" leaves out failed snapshots as
  // well.
  ScheduledSnapshot error = sched("error", 1, 2);
  ASSERT_FALSE(completed.Delete(h()));
  Check({
      {"by id", One(GetScheduledSnapshot(h(), active.ID)), {active.ID}},
      {"by id deleted", One(GetScheduledSnapshot(h(), completed.ID)), {},
       "DB: Could not find scheduled snapshots: record not found"},
      {"by uuid", One(GetScheduledSnapshotByUUID(h(), "s-paused")), {odd.ID}},
      {"incomplete", Set(GetIncompleteScheduledSnapshots(h())), {pending.ID, active.ID}},
      {"non-completed", Set(GetScheduledSnapshotsNonCompleted(h())), {pending.ID, active.ID, odd.ID}},
      {"non-completed of vm", Set(GetScheduledSnapshotsNonCompletedByInstance(h(), 1)), {pending.ID, active.ID}},
  });
  auto [all, err] = GetScheduledSnapshots(h());
  // Five were stored and `completed` was deleted. The later ones may share a time, so only the
  // place of `pending` is checked.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all.back().ID, pending.ID);  // the oldest last
  (void)error;
  // LastRunDate round-trips in local time.
  active.LastRunDate = sql::Now() - std::chrono::hours(3);
  ASSERT_FALSE(active.Update(h()));
  // Compared for equality, so the stored column must keep all the precision that sql::Now() gives.
  EXPECT_EQ(GetScheduledSnapshot(h(), active.ID).value.LastRunDate, active.LastRunDate);
  ASSERT_FALSE(DeleteScheduledSnapshotsByResourceGroupID(h(), 1));
  // `pending` and `active` were in group 1. Of group 2, `error` is still stored but not listed,
  // which leaves `odd`.
  EXPECT_EQ(Set(GetScheduledSnapshotsNonCompleted(h())).ids, std::vector<uint32_t>{odd.ID});
}

}  // namespace
}  // namespace db
