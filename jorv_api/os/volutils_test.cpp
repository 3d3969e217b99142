/*
 * Builds a backup and a live folder in a temporary directory and checks that RestoreMissingTo adds
 * what the live side lacks, keeps its present files and reports a missing source.
 */
#include "os/volutils.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "os/test_folder.hpp"

namespace fs = std::filesystem;

namespace {

using os::testing::ReadFile;
using os::testing::TempDir;
using os::testing::WriteFile;

TEST(Copies, RestoreNeverReplacesLiveFiles) {
  TempDir d;
  fs::create_directories(d / "backup/keys");
  fs::create_directories(d / "live");
  WriteFile(d / "backup/authorized_keys", "old line\n");
  WriteFile(d / "backup/keys/id_rsa", "old key");
  // The live file has a line the backup lacks, so a replacement would show as a lost line.
  WriteFile(d / "live/authorized_keys", "old line\nnew cluster line\n");
  ASSERT_FALSE(os::RestoreMissingTo(d / "backup", d / "live"));
  EXPECT_EQ(ReadFile(d / "live/authorized_keys"), "old line\nnew cluster line\n");
  EXPECT_EQ(ReadFile(d / "live/keys/id_rsa"), "old key");
  EXPECT_TRUE(os::RestoreMissingTo(d / "missing", d / "live"));
}

}  // namespace
