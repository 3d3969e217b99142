#include "os/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "os/test_folder.hpp"

namespace fs = std::filesystem;

namespace {

using utils::testing::ReadFile;
using utils::testing::TempDir;
using utils::testing::WriteFile;

TEST(Files, ExistenceTests) {
  TempDir d;
  WriteFile(d / "f", "x");
  EXPECT_TRUE(utils::Exists(d / "f"));
  EXPECT_FALSE(utils::Exists(d / "missing"));
  EXPECT_TRUE(utils::Exists(d / "f/below"));  // ENOTDIR is not "does not exist"
  EXPECT_TRUE(utils::FileExists(d / "f"));
  EXPECT_FALSE(utils::FileExists(d.path.string()));
  EXPECT_FALSE(utils::FileExists(d / "missing"));
  EXPECT_FALSE(utils::CreateIfNotExists(d / "a/b/c", 0755));
  EXPECT_TRUE(fs::is_directory(d / "a/b/c"));
}

TEST(Files, CopyLeavesDestinationAloneWhenSourceIsMissing) {
  TempDir d;
  WriteFile(d / "dst", "precious");
  EXPECT_TRUE(utils::Copy(d / "nope", d / "dst"));
  EXPECT_EQ(ReadFile(d / "dst"), "precious");
  WriteFile(d / "src", "new");
  EXPECT_FALSE(utils::Copy(d / "src", d / "dst"));
  EXPECT_EQ(ReadFile(d / "dst"), "new");
}

TEST(Files, AppendDigestAndRead) {
  TempDir d;
  EXPECT_FALSE(utils::AppendToFile("ab", d / "f"));
  EXPECT_FALSE(utils::AppendToFile("c", d / "f"));
  EXPECT_EQ(utils::ReadKeyfromFile(d / "f").value, "abc");
  EXPECT_EQ(utils::CalcMD5sum(d / "f").value, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_TRUE(utils::CalcMD5sum(d / "missing").err);
}

TEST(Files, CopyDirectoryKeepsLinksAndModes) {
  TempDir d;
  fs::create_directories(d / "src/sub");
  WriteFile(d / "src/sub/f", "data");
  chmod((d / "src/sub/f").c_str(), 0640);
  symlink("sub/f", (d / "src/link").c_str());
  symlink(".", (d / "src/loop").c_str());
  ASSERT_FALSE(utils::CopyDirectory(d / "src", d / "dst"));
  EXPECT_EQ(ReadFile(d / "dst/sub/f"), "data");
  EXPECT_EQ(fs::status(d / "dst/sub/f").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_TRUE(fs::is_symlink(d / "dst/link"));
  EXPECT_EQ(fs::read_symlink(d / "dst/link"), "sub/f");
  EXPECT_TRUE(fs::is_symlink(d / "dst/loop"));
}

}  // namespace
