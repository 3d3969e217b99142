/*
 * Runs the models::inside functions against real links, folders and pipes made in a temporary
 * directory. One fixture plants a fixed set of links in a template folder beside a folder that
 * stands for everything outside it; the other builds a fresh tree for every case and copies it
 * with CopyTree. A base::Error is true when something failed, so EXPECT_TRUE on a call means it
 * must be refused. Refusals are also checked by their effects: the outside folder must keep its
 * content, and a copy must not hold the outside text.
 */
#include "models/templates/inside.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <utility>
#include <vector>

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
    // Followed from a/b, the target climbs two folders to t and finds in, which leads on to
    // a/b/f.txt. The climb ends exactly at the template folder and not above it, so it is allowed.
    fs::create_symlink("../../in", t + "/a/b/back");  // a link to a link, both inside
    fs::create_symlink("a", t + "/dirlink");
    fs::create_symlink(out + "/d", t + "/a/outdir");
    // This link names itself, so a resolver without a bound on followed links would never finish.
    fs::create_symlink("loop", t + "/loop");
    ::mkfifo((t + "/fifo").c_str(), 0644);
  }
  os::testing::TempDir dir;
  std::string t, out;
};

TEST_F(Inside, ReadsFollowLinksOnlyWhileTheyStayInside) {
  // Whether ".." is allowed depends on how far it climbs, not on its presence: "a/../a/b/f.txt"
  // only returns to t and is read, while "a/../../out/secret" goes one folder above t and is
  // refused.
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
      // The text read goes into the message, so a failure shows whether outside content came
      // through.
      EXPECT_TRUE(r.err) << c.rel << " read " << r.value;
    }
  }
}

TEST_F(Inside, ChangesNeverReachOutside) {
  // Writes, creations, folders, renames and removals through a link out are refused.
  EXPECT_TRUE(inside::WriteFile(t, "abs", "x", 0644));
  // Here the link out is a middle component, not the last one, so checking only the final name
  // would miss it.
  EXPECT_TRUE(inside::WriteFile(t, "a/outdir/x", "x", 0644));
  EXPECT_TRUE(inside::CreateFile(t, "a/outdir/new", 0644));
  EXPECT_TRUE(inside::MakeDirs(t, "a/outdir/n/m", 0755));
  EXPECT_TRUE(inside::Rename(t, "a/outdir/x", "a/x"));
  // Both ends of a rename are resolved: the case before has its source behind the link, this one
  // its destination.
  EXPECT_TRUE(inside::Rename(t, "a/b/f.txt", "a/outdir/f.txt"));
  EXPECT_TRUE(inside::Remove(t, "a/outdir/x"));
  os::testing::WriteFile(dir / "staged", "S");
  // The refusal must leave the staged file where it is, since the later MoveInto through nl/m
  // moves the same file.
  EXPECT_TRUE(inside::MoveInto(dir / "staged", t, "a/outdir/s"));
  EXPECT_EQ(os::testing::ReadFile(out + "/secret"), "SECRET");
  EXPECT_EQ(os::testing::ReadFile(out + "/d/x"), "X");
  // The folders and files asked for above must not have appeared in out/d, not even the first part
  // of n/m.
  EXPECT_FALSE(fs::exists(out + "/d/new") || fs::exists(out + "/d/n") || fs::exists(out + "/d/s"));
  // Removing a link removes the link only, also for a whole folder holding links.
  EXPECT_FALSE(inside::Remove(t, "abs"));
  EXPECT_FALSE(fs::is_symlink(t + "/abs"));
  // The folder a still holds outdir, a link to out/d. A removal that walked through it would
  // delete out/d/x, which is checked two lines on.
  EXPECT_FALSE(inside::Remove(t, "a"));
  EXPECT_FALSE(fs::exists(t + "/a"));
  EXPECT_TRUE(fs::exists(out + "/d/x"));
  // Inside, they work: through a link that stays inside too.
  EXPECT_FALSE(inside::MakeDirs(t, "n/m", 0755));
  EXPECT_FALSE(inside::WriteFile(t, "n/m/f", "1", 0644));
  EXPECT_FALSE(inside::CreateFile(t, "n/m/f", 0644));  // an existing file keeps its content
  EXPECT_EQ(os::testing::ReadFile(t + "/n/m/f"), "1");
  fs::create_symlink("n", t + "/nl");
  // nl leads to n, so the source is n/m/f; the result is then read back at its real place, n/g.
  EXPECT_FALSE(inside::Rename(t, "nl/m/f", "n/g"));
  EXPECT_FALSE(inside::MoveInto(dir / "staged", t, "nl/m/s"));
  EXPECT_EQ(os::testing::ReadFile(t + "/n/g"), "1");
  EXPECT_EQ(os::testing::ReadFile(t + "/n/m/s"), "S");
  // Even the parent folder is missing here, and that still counts as removed.
  EXPECT_FALSE(inside::Remove(t, "missing/too"));
}

// Copies of template folders (a clone, a run's inventory) through CopyTree.
class InsideCopy : public ::testing::Test {
 protected:
  struct Item {
    std::string path;
    char kind;  // 'f' file, 'l' link, 'p' pipe
    std::string payload;
  };
  // Clears the earlier tree and copy first, so one test can build several trees in turn. dst is
  // left missing, which makes CopyTree create it.
  void build(const std::vector<Item>& items) {
    fs::remove_all(t);
    fs::remove_all(dst);
    fs::create_directories(t);
    for (const auto& it : items) {
      std::string p = t + "/" + it.path;
      // Parent folders come from the item's path: "inv/ro/g" makes inv and inv/ro, so Item needs
      // no kind for folders.
      fs::create_directories(fs::path(p).parent_path());
      if (it.kind == 'f') os::testing::WriteFile(p, it.payload);
      if (it.kind == 'l') fs::create_symlink(it.payload, p);
      if (it.kind == 'p') ::mkfifo(p.c_str(), 0644);
    }
  }
  // Whether anything of the folder out reached the copy.
  bool holdsOutside() {
    // A copy refused early may not have made dst at all, and the iterator below would throw on a
    // missing folder.
    if (!fs::exists(dst)) return false;
    for (const auto& e : fs::recursive_directory_iterator(dst)) {
      // is_regular_file follows links, so links are ruled out first: only outside text copied into
      // a real file counts.
      if (!e.is_symlink() && e.is_regular_file() && os::testing::ReadFile(e.path()) == "SECRET") return true;
    }
    return false;
  }
  void SetUp() override {
    t = dir / "t";
    out = dir / "out";
    dst = dir / "dst";
    fs::create_directories(out);
    os::testing::WriteFile(out + "/secret", "SECRET");
  }
  os::testing::TempDir dir;
  std::string t, out, dst;
};

TEST_F(InsideCopy, KeepsFilesModesAndTheLinksThatStayInside) {
  build({{"inv/sub/f", 'f', "data"}, {"inv/link", 'l', "sub/f"}, {"inv/loop", 'l', "."}, {"inv/dl", 'l', "sub"},
         {"inv/dangling", 'l', "later"}, {"inv/ro/g", 'f', "g"}});
  ::chmod((t + "/inv/sub/f").c_str(), 0640);
  ::chmod((t + "/inv/ro").c_str(), 0500);
  // The folder ro has mode 0500. Unless the test runs as root, g can only be written into the copy
  // before that mode is put on it.
  ASSERT_FALSE(inside::CopyTree(t, "inv", dst));
  EXPECT_EQ(os::testing::ReadFile(dst + "/sub/f"), "data");
  EXPECT_EQ(os::testing::ReadFile(dst + "/ro/g"), "g");
  EXPECT_EQ(fs::status(dst + "/sub/f").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(fs::status(dst + "/ro").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_exec);
  for (auto [name, target] : {std::pair{"link", "sub/f"}, {"loop", "."}, {"dl", "sub"}, {"dangling", "later"}}) {
    // is_symlink looks at the link itself, so "dangling", whose target does not exist, passes too.
    EXPECT_TRUE(fs::is_symlink(dst + "/" + name)) << name;
    EXPECT_EQ(fs::read_symlink(dst + "/" + name), target) << name;
  }
  // The folder copied may itself be reached through a link that stays inside.
  build({{"real/hosts", 'f', "h"}, {"inv", 'l', "real"}});
  ASSERT_FALSE(inside::CopyTree(t, "inv", dst));
  EXPECT_EQ(os::testing::ReadFile(dst + "/hosts"), "h");
  // A link that climbs out of a subfolder stays a link when it stays inside what is copied.
  build({{"ansible/indir", 'l', "../metadata"}, {"metadata/m.json", 'f', "{}"}});
  // The whole template is copied here, so "../metadata" seen from ansible reaches the top of the
  // copy and no higher.
  ASSERT_FALSE(inside::CopyTree(t, "", dst));
  EXPECT_EQ(fs::read_symlink(dst + "/ansible/indir"), "../metadata");
}

TEST_F(InsideCopy, RefusesWhatLeadsOutOfTheCopiedFolder) {
  // In "s/up/../../out" the link up leads from inv/s to inv, and the two ".." then reach t and its
  // parent, so the end is the outside folder. Cancelling the ".." as text would give inv/out and
  // miss it. The link "../other" stays in the template but leaves inv, the folder being copied.
  struct Case {
    const char* name;
    std::vector<Item> items;
    const char* rel;
  } cases[] = {
      {"the folder a link out", {{"inv", 'l', out}}, "inv"},
      {"the folder a link climbing out", {{"inv", 'l', "../out"}}, "inv"},
      {"an absolute link", {{"inv/hosts", 'l', out + "/secret"}}, "inv"},
      {"a link to a folder out", {{"inv/d", 'l', out}}, "inv"},
      {"a link out of the copied folder", {{"inv/x", 'l', "../other"}, {"other", 'f', "o"}}, "inv"},
      {"a climb through a link", {{"inv/s/deep/f", 'f', ""}, {"inv/s/up", 'l', ".."}, {"inv/z", 'l', "s/up/../../out"}},
       "inv"},
      {"a link loop", {{"inv/a", 'l', "b"}, {"inv/b", 'l', "a"}}, "inv"},
      {"a pipe", {{"inv/p", 'p', ""}}, "inv"},
  };
  for (const auto& c : cases) {
    build(c.items);
    EXPECT_TRUE(inside::CopyTree(t, c.rel, dst)) << c.name;
    // The error alone is not enough: entries may be copied before the refused one is met, and none
    // of them may carry the outside text.
    EXPECT_FALSE(holdsOutside()) << c.name;
  }
}

}  // namespace
