/*
 * Runs the template library's folder scan, removal and default rights against a test database and
 * a real folder tree. The fixture points the process-wide configuration at a temporary folder,
 * then stores one template row and builds the matching tree on disk. The tests change the disk or
 * the rows, call a controller made from the shared context, and read the tables back to compare.
 * File rows appear only once a test runs the scan, so the tests that need them scan first.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>

#include "db/db_test_fixture.hpp"
#include "models/templates/templates.hpp"
#include "os/test_folder.hpp"

namespace fs = std::filesystem;

namespace {

class TemplateStore : public db::testing::DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // Conf is shared by the whole process, so it is copied before the first change and put back in
    // TearDown; otherwise later tests would inherit this folder.
    saved = confs::Conf;
    confs::Conf.RecipeFolder = dir / "recipes";
    confs::Conf.UserRecipesFolderName = "user";
    ctx = std::make_unique<app::Context>(uxlog::RequestLog("req-test", "admin"), db::DBHandle, confs::Conf);
    t.Name = "App";
    t.Prefix = "app_1";
    t.CreatedBy = "admin";
    ASSERT_FALSE(t.Create(h()));
    root = confs::Conf.RecipeFolder + "/user/app_1";
    fs::create_directories(root + "/metadata");
    fs::create_directories(root + "/ansible/roles");
    os::testing::WriteFile(root + "/metadata/app_1.json", "{}");
    os::testing::WriteFile(root + "/ansible/site.yml", "x");
  }
  void TearDown() override { confs::Conf = saved; }

  // Reads the template's file rows afresh, keyed by path. Two rows of one path collapse into one
  // entry here, so duplicates show only in the length of the raw list.
  std::map<std::string, db::RecipeTemplateFile> rows() {
    std::map<std::string, db::RecipeTemplateFile> out;
    for (auto& r : db::GetRecipeTemplateFilesByTemplateID(h(), t.ID).value) out[r.Path] = r;
    return out;
  }

  os::testing::TempDir dir;
  confs::Configuration saved;
  std::unique_ptr<app::Context> ctx;
  db::RecipeTemplate t;
  // The template's folder on disk. Row paths start at its last component: root +
  // "/ansible/site.yml" has the row "/app_1/ansible/site.yml".
  std::string root;
};

TEST_F(TemplateStore, ScanMirrorsTheFolderAndKeepsRowIDs) {
  auto rc = models::NewRecipeCtrl(*ctx);
  ASSERT_FALSE(rc.updateDBRecipeTemplateFiles(t));
  auto first = rows();
  // Four folders (app_1, metadata, ansible, roles) and two files (app_1.json, site.yml); the
  // template folder itself counts as a row.
  ASSERT_EQ(first.size(), 6u);
  EXPECT_FALSE(first["/app_1"].ParentDirID);
  EXPECT_EQ(*first["/app_1/ansible/site.yml"].ParentDirID, first["/app_1/ansible"].ID);
  EXPECT_TRUE(first["/app_1/ansible/roles"].IsDir);

  // A file gone from disk loses its row; a new one gains one; the others keep their IDs.
  fs::remove(root + "/ansible/site.yml");
  os::testing::WriteFile(root + "/ansible/new.yml", "y");
  // A link is an entry of its own and is never followed out of the template.
  fs::create_directory_symlink("/etc", root + "/ansible/etc");
  ASSERT_FALSE(rc.updateDBRecipeTemplateFiles(t));
  auto second = rows();
  EXPECT_EQ(second.count("/app_1/ansible/site.yml"), 0u);
  EXPECT_EQ(second.count("/app_1/ansible/new.yml"), 1u);
  EXPECT_FALSE(second["/app_1/ansible/etc"].IsDir);
  EXPECT_EQ(second.count("/app_1/ansible/etc/passwd"), 0u);
  // The six rows of the first scan less the deleted site.yml.
  for (const char* p : {"/app_1", "/app_1/ansible", "/app_1/ansible/roles", "/app_1/metadata", "/app_1/metadata/app_1.json"}) {
    EXPECT_EQ(second[p].ID, first[p].ID) << p;
  }

  // A folder moved on disk: its new path gets rows whose parents are the new rows; two rows of
  // one path (as two uploads of one file leave) become the one with the lower ID.
  os::testing::WriteFile(root + "/ansible/roles/main.yml", "z");
  // This scan gives roles/main.yml a row under its old path, so the later rename has both a folder
  // row and a child row to replace.
  ASSERT_FALSE(rc.updateDBRecipeTemplateFiles(t));
  db::RecipeTemplateFile twin = rows()["/app_1/ansible/new.yml"];
  uint32_t kept = twin.ID;
  // With the ID cleared, Create inserts a second row for the same path instead of clashing with
  // the existing one.
  twin.ID = 0;
  ASSERT_FALSE(twin.Create(h()));
  fs::rename(root + "/ansible/roles", root + "/ansible/tasks");
  ASSERT_FALSE(rc.updateDBRecipeTemplateFiles(t));
  auto third = rows();
  EXPECT_EQ(third.count("/app_1/ansible/roles"), 0u);
  EXPECT_EQ(third.count("/app_1/ansible/roles/main.yml"), 0u);
  EXPECT_EQ(*third["/app_1/ansible/tasks/main.yml"].ParentDirID, third["/app_1/ansible/tasks"].ID);
  // The parent is compared with the first scan's ID: the ansible row has kept it through three
  // more scans.
  EXPECT_EQ(*third["/app_1/ansible/tasks"].ParentDirID, first["/app_1/ansible"].ID);
  EXPECT_EQ(third["/app_1/ansible/new.yml"].ID, kept);
  // The raw list is as long as the map of distinct paths only if no path has two rows left.
  EXPECT_EQ(db::GetRecipeTemplateFilesByTemplateID(h(), t.ID).value.size(), third.size());
  // The rows just before the folder vanishes are the baseline for the failed scan below.
  second = third;

  // A missing folder fails the scan and leaves the rows alone.
  fs::remove_all(root);
  EXPECT_TRUE(rc.updateDBRecipeTemplateFiles(t));
  EXPECT_EQ(rows().size(), second.size());
}

// Each kind of row is created first, so that its absence afterwards proves a removal.
// removeRecipeTemplate returns nothing, so only the tables and the disk can show the outcome.
TEST_F(TemplateStore, RemovalTakesRowsOfEveryKindAndTheFolder) {
  auto rc = models::NewRecipeCtrl(*ctx);
  ASSERT_FALSE(rc.updateDBRecipeTemplateFiles(t));
  rc.addRecipeTemplateDefaultPermissionsForRole(t, "admin");
  db::RecipeTemplateImage img;
  img.TemplateID = t.ID;
  img.ImageName = "app_1.png";
  ASSERT_FALSE(img.Create(h()));
  rc.removeRecipeTemplate(t);
  // Asks for "not found" in particular, since a failed query would also set an error.
  EXPECT_TRUE(db::IsRecordNotFound(db::GetRecipeTemplate(h(), t.ID).err));
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(db::GetRecipeTemplatePermissionByTemplateIDAndRole(h(), t.ID, "admin").err);
  EXPECT_TRUE(db::GetRecipeTemplateImageByTemplateID(h(), t.ID).err);
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(TemplateStore, DefaultRightsFollowTheCreator) {
  auto rc = models::NewRecipeCtrl(*ctx);
  // Copies the fixture's template; the cleared ID and the new name and prefix make it a separate
  // row.
  db::RecipeTemplate repo = t;
  repo.ID = 0;
  repo.Name = "Repo";
  repo.Prefix = "repo_1";
  repo.CreatedBy = "";
  repo.IsReserved = true;
  ASSERT_FALSE(repo.Create(h()));
  struct Case {
    const db::RecipeTemplate* tpl;
    const char* role;
    const char* flags;  // read write exec clone export hide remove, or "" for no row
  } cases[] = {
      {&t, "admin", "1111111"}, {&repo, "admin", "1001110"}, {&t, "ops", ""}, {&repo, "ops", "1001100"},
  };
  // A template that is not reserved and was created by "ops", to show that the creator's rights do
  // not depend on being "admin".
  db::RecipeTemplate mine = t;
  mine.ID = 0;
  mine.Name = "Mine";
  mine.Prefix = "mine_1";
  mine.CreatedBy = "ops";
  ASSERT_FALSE(mine.Create(h()));
  for (const auto& c : cases) rc.addRecipeTemplateDefaultPermissionsForRole(*c.tpl, c.role);
  rc.addRecipeTemplateDefaultPermissionsForRole(mine, "ops");
  for (const auto& c : cases) {
    auto p = db::GetRecipeTemplatePermissionByTemplateIDAndRole(h(), c.tpl->ID, c.role);
    if (!*c.flags) {
      EXPECT_TRUE(p.err) << c.role;
      continue;
    }
    ASSERT_FALSE(p.err) << c.role;
    std::string got;
    // The order must match the columns of flags: read, clone and export alone give "1001100".
    for (bool b : {p.value.Read, p.value.Write, p.value.Exec, p.value.Clone, p.value.Export, p.value.HideUnhide,
                   p.value.Remove}) {
      got += b ? '1' : '0';
    }
    EXPECT_EQ(got, c.flags) << c.role << " on " << c.tpl->Name;
  }
  auto own = db::GetRecipeTemplatePermissionByTemplateIDAndRole(h(), mine.ID, "ops");
  ASSERT_FALSE(own.err);
  // The creator may write and remove, but hiding stays off for "ops", while "admin" gets it even
  // on the reserved template.
  EXPECT_TRUE(own.value.Write && own.value.Remove && !own.value.HideUnhide);
}

}  // namespace
