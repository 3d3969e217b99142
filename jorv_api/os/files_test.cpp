/*
 * Tests the file helpers on real files, each test in a temporary folder of its own. A base::Error
 * is true when something failed, so EXPECT_FALSE around a call means that it succeeded.
 */
#include "os/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "os/test_folder.hpp"

namespace fs = std::filesystem;

namespace {

using os::testing::ReadFile;
using os::testing::TempDir;
using os::testing::WriteFile;

TEST(Files, ExistenceTests) {
  TempDir d;
  WriteFile(d / "f", "x");
  EXPECT_TRUE(os::Exists(d / "f"));
  EXPECT_FALSE(os::Exists(d / "missing"));
  EXPECT_TRUE(os::Exists(d / "f/below"));  // ENOTDIR is not "does not exist"
  EXPECT_TRUE(os::FileExists(d / "f"));
  EXPECT_FALSE(os::FileExists(d.path.string()));
  EXPECT_FALSE(os::FileExists(d / "missing"));
  // Neither "a" nor "a/b" exists yet, so all three levels have to be made.
  EXPECT_FALSE(os::CreateIfNotExists(d / "a/b/c", 0755));
  EXPECT_TRUE(fs::is_directory(d / "a/b/c"));
}

TEST(Files, CopyLeavesDestinationAloneWhenSourceIsMissing) {
  TempDir d;
  WriteFile(d / "dst", "precious");
  // Had the destination been opened first, its truncation would already have wiped "precious".
  EXPECT_TRUE(os::Copy(d / "nope", d / "dst"));
  EXPECT_EQ(ReadFile(d / "dst"), "precious");
  WriteFile(d / "src", "new");
  EXPECT_FALSE(os::Copy(d / "src", d / "dst"));
  EXPECT_EQ(ReadFile(d / "dst"), "new");
}

TEST(Files, AppendDigestAndRead) {
  TempDir d;
  // The first call creates the file and the second must add to it, giving "abc".
  EXPECT_FALSE(os::AppendToFile("ab", d / "f"));
  EXPECT_FALSE(os::AppendToFile("c", d / "f"));
  EXPECT_EQ(os::ReadKeyfromFile(d / "f").value, "abc");
  // The well-known MD5 of "abc".
  EXPECT_EQ(os::CalcMD5sum(d / "f").value, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_TRUE(os::CalcMD5sum(d / "missing").err);
}

TEST(Files, CopyDirectoryKeepsLinksAndModes) {
  TempDir d;
  fs::create_directories(d / "src/sub");
  WriteFile(d / "src/sub/f", "data");
  // 0640 differs from the 0644 a new file gets under the common umask 022, so a copy that skipped
  // the mode would show.
  chmod((d / "src/sub/f").c_str(), 0640);
  symlink("sub/f", (d / "src/link").c_str());
  // Points at its own folder; a copy that followed it would descend into itself again and again.
  symlink(".", (d / "src/loop").c_str());
  ASSERT_FALSE(os::CopyDirectory(d / "src", d / "dst"));
  EXPECT_EQ(ReadFile(d / "dst/sub/f"), "data");
  EXPECT_EQ(fs::status(d / "dst/sub/f").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_TRUE(fs::is_symlink(d / "dst/link"));
  EXPECT_EQ(fs::read_symlink(d / "dst/link"), "sub/f");
  EXPECT_TRUE(fs::is_symlink(d / "dst/loop"));
}

}  // namespace
