// The wait until a backup is usable, with the sleep replaced: each "sleep" lets the test move
// the row on, as the backup pull would.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "app/test_clock.hpp"
#include "models/backups/backups.hpp"
#include "db/db_test_fixture.hpp"

namespace models {
namespace {

// Fixture that runs the wait against real rows without real time passing. The test clock's pause
// notes the requested seconds in `slept` and then calls `step`, so a test can change the row
// between two polls and later check how often and how long the wait slept.
class BackupWait : public db::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // An interval of 10 and a timeout of 30 give a row that never becomes usable exactly three
    // sleeps; the seconds and sleeps in the cases below depend on both values.
    confs::Conf.TemplateStatusUpdateIntervalSeconds = 10;
    confs::Conf.CreateBackupTimeout = 30;
    clock.pause = [this](std::chrono::milliseconds d) {
      slept.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
      // The count is taken after the push, so the first sleep calls `step` with 1.
      if (step) step(slept.size());
    };
    ctx = std::make_unique<app::Context>(uxlog::RequestLog("req-test", "admin"), db::DBHandle, confs::Conf);
  }
  void TearDown() override {
    // confs::Conf is global, so the two changed values must be put back for the tests that follow.
    confs::Conf.TemplateStatusUpdateIntervalSeconds = saved.TemplateStatusUpdateIntervalSeconds;
    confs::Conf.CreateBackupTimeout = saved.CreateBackupTimeout;
  }
  db::Template Row(const std::string& status) {
    db::Template t;
    t.UUID = "t-1";
    t.RemoteStatus = status;
    t.Filename = "backup-1.qcow2";
    EXPECT_FALSE(t.Create(h()));
    return t;
  }
  // Writes to the table only: the test's own db::Template keeps its old status, and the wait must
  // read the row again to see the new one.
  void SetStatus(uint32_t id, const std::string& status) {
    Exec("UPDATE templates SET remote_status='" + status + "' WHERE id=" + std::to_string(id));
  }

  confs::Configuration saved = confs::Conf;
  std::unique_ptr<app::Context> ctx;
  app::TestClock clock;
  std::vector<int64_t> slept;
  std::function<void(size_t)> step;
};

TEST_F(BackupWait, EndsWithTheRowOrWhyNot) {
  struct Case {
    const char* name;
    const char* first;
    // The status the row takes after each sleep ("" keeps it; "gone" deletes it).
    std::vector<std::string> after;
    bool ok;
    uint32_t seconds;
    size_t sleeps;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"already enabled", "Enabled", {}, true, 0, 0, ""},
      {"enabled after two polls", "", {"2/5 Creating Image", "Enabled"}, true, 20, 2, ""},
      // An error is seen only after one interval.
      {"already in error", "Error", {""}, false, 10, 1, "went to error state after 10 seconds."},
      {"never enabled", "1/5 Creating Snapshot", {"", "", "", ""}, false, 30, 3,
       "did not become enabled after 30 seconds."},
      {"row gone", "", {"gone"}, false, 10, 1, "record not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM templates");
    slept.clear();
    auto row = Row(c.first);
    step = [&](size_t n) {
      // Sleep n applies after[n - 1]; sleeps beyond the end of the list leave the row as it is.
      if (n > c.after.size() || c.after[n - 1].empty()) return;
      if (c.after[n - 1] == "gone") {
        Exec("DELETE FROM templates");
      } else {
        SetStatus(row.ID, c.after[n - 1]);
      }
    };
    auto res = NewTemplateCtrl(*ctx).WaitForTemplateToBecomeEnabled(row.ID);
    EXPECT_EQ(!res.err, c.ok) << res.err.Text();
    // Checked for failures too, since the seconds waited are also reported when the wait fails.
    EXPECT_EQ(res.value.seconds, c.seconds);
    EXPECT_EQ(slept.size(), c.sleeps);
    for (int64_t s : slept) EXPECT_EQ(s, 10);
    if (c.ok) {
      EXPECT_EQ(res.value.row.ID, row.ID);
      EXPECT_EQ(res.value.row.Filename, "backup-1.qcow2");
    } else {
      EXPECT_NE(res.err.Text().find(c.why), std::string::npos) << res.err.Text();
    }
  }
  slept.clear();
  // An ID with no row fails on the first read, before any sleep, unlike the "row gone" case, which
  // ends after one interval.
  auto missing = NewTemplateCtrl(*ctx).WaitForTemplateToBecomeEnabled(999);
  EXPECT_TRUE(missing.err);
  EXPECT_TRUE(slept.empty());
}

TEST(BackupDates, InstantsOfTheControllersDateForms) {
  struct Case {
    const char* text;
    std::optional<int64_t> secs;
  };
  // A zone offset is subtracted: 10:00 at +05:00 is 05:00 UTC, 18000 seconds after midnight, so
  // 1709251200 becomes 1709269200. Fractions are dropped, and an offset without its colon is
  // rejected.
  for (const auto& c : std::vector<Case>{
           {"2024-03-01", 1709251200},
           {"2024-03-01T06:00:00Z", 1709272800},
           {"2024-03-01 06:00:00", 1709272800},
           {"2024-03-01T10:00:00+05:00", 1709269200},
           {"2024-03-01T06:00:00.250Z", 1709272800},
           {"2024-03-01T06:00", 1709272800},
           {"yesterday", std::nullopt},
           {"2024-03-01T06:00:00+0500", std::nullopt},
           {"2024-03-01X", std::nullopt},
       }) {
    EXPECT_EQ(BackupDateSeconds(c.text), c.secs) << c.text;
  }
  EXPECT_EQ(FilesizeNumber("1024"), 1024);
  // Leading digits are not enough: trailing text makes the result 0, not 10.
  EXPECT_EQ(FilesizeNumber("10 GB"), 0);
  EXPECT_EQ(FilesizeNumber(""), 0);
}

}  // namespace
}  // namespace models
