#include "models/templates/inside.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "os/test_folder.hpp"

namespace fs = std::filesystem;
namespace inside = models::inside;

namespace {

// A template folder t beside a folder out, with links of every kind planted in t.
class Inside : public ::testing::Test {
 protected:
  void SetUp() override {
    t = dir / "t";
    out = dir / "out";
    fs::create_directories(t + "/a/b");
    fs::create_directories(out + "/d");
    os::testing::WriteFile(t + "/a/b/f.txt", "inside");
    os::testing::WriteFile(out + "/secret", "SECRET");
    os::testing::WriteFile(out + "/d/x", "X");
    fs::create_symlink(out + "/secret", t + "/abs");
    fs::create_symlink("../out/secret", t + "/climb");
    fs::create_symlink("a/b/f.txt", t + "/in");
    fs::create_symlink("../../in", t + "/a/b/back");  // a link to a link, both inside
    fs::create_symlink("a", t + "/dirlink");
    fs::create_symlink(out + "/d", t + "/a/outdir");
    fs::create_symlink("loop", t + "/loop");
    ::mkfifo((t + "/fifo").c_str(), 0644);
  }
  os::testing::TempDir dir;
  std::string t, out;
};

TEST_F(Inside, ReadsFollowLinksOnlyWhileTheyStayInside) {
  struct Case {
    const char* rel;
    const char* content;  // nullptr: refused
  } cases[] = {
      {"a/b/f.txt", "inside"}, {"in", "inside"},     {"a/b/back", "inside"}, {"dirlink/b/f.txt", "inside"},
      {"a/../a/b/f.txt", "inside"}, {"abs", nullptr}, {"climb", nullptr},     {"a/outdir/x", nullptr},
      {"../out/secret", nullptr}, {"a/../../out/secret", nullptr}, {"loop", nullptr}, {"fifo", nullptr},
      {"a", nullptr},
  };
  for (const auto& c : cases) {
    auto r = inside::ReadFile(t, c.rel);
    if (c.content) {
      EXPECT_FALSE(r.err) << c.rel << ": " << r.err.Text();
      EXPECT_EQ(r.value, c.content) << c.rel;
    } else {
      EXPECT_TRUE(r.err) << c.rel << " read " << r.value;
    }
  }
}

TEST_F(Inside, ChangesNeverReachOutside) {
  // Writes, creations, folders, renames and removals through a link out are refused.
  EXPECT_TRUE(inside::WriteFile(t, "abs", "x", 0644));
  EXPECT_TRUE(inside::WriteFile(t, "a/outdir/x", "x", 0644));
  EXPECT_TRUE(inside::CreateFile(t, "a/outdir/new", 0644));
  EXPECT_TRUE(inside::MakeDirs(t, "a/outdir/n/m", 0755));
  EXPECT_TRUE(inside::Rename(t, "a/outdir/x", "a/x"));
  EXPECT_TRUE(inside::Rename(t, "a/b/f.txt", "a/outdir/f.txt"));
  EXPECT_TRUE(inside::Remove(t, "a/outdir/x"));
  os::testing::WriteFile(dir / "staged", "S");
  EXPECT_TRUE(inside::MoveInto(dir / "staged", t, "a/outdir/s"));
  EXPECT_EQ(os::testing::ReadFile(out + "/secret"), "SECRET");
  EXPECT_EQ(os::testing::ReadFile(out + "/d/x"), "X");
  EXPECT_FALSE(fs::exists(out + "/d/new") || fs::exists(out + "/d/n") || fs::exists(out + "/d/s"));
  // Removing a link removes the link only, also for a whole folder holding links.
  EXPECT_FALSE(inside::Remove(t, "abs"));
  EXPECT_FALSE(fs::is_symlink(t + "/abs"));
  EXPECT_FALSE(inside::Remove(t, "a"));
  EXPECT_FALSE(fs::exists(t + "/a"));
  EXPECT_TRUE(fs::exists(out + "/d/x"));
  // Inside, they work: through a link that stays inside too.
  EXPECT_FALSE(inside::MakeDirs(t, "n/m", 0755));
  EXPECT_FALSE(inside::WriteFile(t, "n/m/f", "1", 0644));
  EXPECT_FALSE(inside::CreateFile(t, "n/m/f", 0644));  // an existing file keeps its content
  EXPECT_EQ(os::testing::ReadFile(t + "/n/m/f"), "1");
  fs::create_symlink("n", t + "/nl");
  EXPECT_FALSE(inside::Rename(t, "nl/m/f", "n/g"));
  EXPECT_FALSE(inside::MoveInto(dir / "staged", t, "nl/m/s"));
  EXPECT_EQ(os::testing::ReadFile(t + "/n/g"), "1");
  EXPECT_EQ(os::testing::ReadFile(t + "/n/m/s"), "S");
  EXPECT_FALSE(inside::Remove(t, "missing/too"));
}

}  // namespace
