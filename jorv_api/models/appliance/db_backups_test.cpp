// Database backups: what the walk of the backup folder lists and dates, which timestamps the
// pruning removes, and the dump's option file.
#include "models/appliance/db_backups.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "os/test_folder.hpp"

namespace models {
namespace {

TEST(DBBackups, OnlyFinishedArchivesAreListedAndDated) {
  os::testing::TempDir dir;
  namespace fs = std::filesystem;
  const std::string F = dir.path.string();
  for (const char* f : {"jorv2-db-1700000002.tar.gz", "jorv2-db-999999999.tar.gz", "jorv2-db-1700000001.tar.gz.old",
                        "other.tar.gz", "sub/jorv2-db-5.tar.gz", "jorv2-db-x.tar.gz", "jorv2-db-.tar.gz",
                        // What a backup in progress, or one a crash cut short, leaves.
                        "jorv2-db-1700000003/jorv2-db-1700000003.sql.gz", ".partial-jorv2-db-1700000004.tar.gz",
                        ".partial-jorv2-db-1700000004/jorv2-db-1700000004.sql.gz",
                        ".copy-3-jorv2-db-1700000002.tar.gz.pending"}) {
    fs::create_directories((dir.path / f).parent_path());
    std::ofstream(dir.path / f) << "x";
  }
  fs::create_directories(dir.path / "jorv2-db-1700000005.tar.gz");  // a folder of an archive's name
  fs::create_symlink(dir.path / "jorv2-db-1700000002.tar.gz", dir.path / "jorv2-db-1700000006.tar.gz");
  auto got = WalkBackups(F, "jorv2-db-");
  std::vector<std::pair<std::string, std::optional<int64_t>>> want = {
      {"jorv2-db-1700000002.tar.gz", 1700000002},
      {"jorv2-db-999999999.tar.gz", 999999999},
  };
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].name, want[i].first);
    EXPECT_EQ(got[i].timestamp, want[i].second) << got[i].name;
  }
  EXPECT_TRUE(WalkBackups(F + "/missing", "jorv2-db-").empty());
}

TEST(DBBackups, PruningKeepsTheNewestAndNeverTheLastOne) {
  struct Case {
    std::vector<int64_t> stamps;
    int64_t keep;
    std::vector<int64_t> pruned;
  } cases[] = {
      {{6, 1, 5, 3, 2, 4}, 5, {1}},
      {{1700000000, 999999999}, 1, {999999999}},  // numbers, not texts: nine digits are older
      {{3, 1, 2}, 0, {1, 2}},                      // 0 keeps the archive just made
      {{3, 1, 2}, -4, {1, 2}},
      {{1, 2}, 5, {}},
      {{2, 2, 1}, 1, {1}},
      {{}, 5, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(PrunedTimestamps(c.stamps, c.keep), c.pruned);
}

TEST(DBBackups, OptionFileQuotesTheCredentials) {
  EXPECT_EQ(MySQLOptionFile("jorv", "p\"w\\x\ny"),
            "[client]\nuser=\"jorv\"\npassword=\"p\\\"w\\\\x\\ny\"\nhost=127.0.0.1\nprotocol=tcp\n");
}

}  // namespace
}  // namespace models
