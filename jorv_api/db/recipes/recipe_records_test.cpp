// Recipe templates and recipe runs against a real MariaDB.
#include <gtest/gtest.h>

#include <thread>

#include "db/db_test_fixture.hpp"
#include "db/recipes/recipe.hpp"
#include "db/recipes/recipe_datastore.hpp"
#include "db/recipes/recipe_installed_template.hpp"
#include "db/recipes/recipe_installed_template_image.hpp"
#include "db/recipes/recipe_network.hpp"
#include "db/templates/recipe_template.hpp"
#include "db/templates/recipe_template_file.hpp"
#include "db/templates/recipe_template_image.hpp"
#include "db/templates/recipe_template_permission.hpp"
#include "db/templates/recipe_template_repos.hpp"
#include "db/recipes/recipe_vm.hpp"

namespace db {
namespace {

using namespace testing;

// Checks the stored recipe templates, their files, images, permissions and repositories, and then
// the runs with their linked rows, by writing through the models and reading back through the
// lookups. Lookups are mostly compared in tables passed to Check, where a row gives a label, the
// IDs found, the IDs expected and, for a failure, the exact error text. Raw COUNT queries are
// added where a lookup could not tell a hard delete from a soft one. Within a test the steps build
// on each other, so their order matters.
class RecipeRecords : public DBTest {};

TEST_F(RecipeRecords, TemplatesHaveUniqueNamesAndPrefixes) {
  // The helper uses EXPECT because a fatal ASSERT returns without a value, which does not compile
  // in a lambda that returns the row.
  auto tmpl = [](const char* name, const char* prefix, bool reserved, std::optional<uint32_t> repo) {
    RecipeTemplate t;
    t.Name = name, t.Prefix = prefix, t.IsReserved = reserved, t.RepositoryID = repo;
    EXPECT_FALSE(t.Create(DBHandle));
    return t;
  };
  RecipeTemplate up = tmpl("WordPress", "wordpress", false, {});
  // More than a second passes, so the two creation times differ even when they are kept in whole
  // seconds. Without the wait the "newest first" row below could come out in either order.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  RecipeTemplate rep = tmpl("GitLab", "gitlab", true, 3u);
  const std::string nf = "DB: Could not find recipe template: record not found";
  // The plain lookups fail with "Could not find", while the reserved one by name fails with the
  // list wording. WordPress exists but is not reserved, so that row shows that the flag is part of
  // the condition.
  Check({
      {"by id", One(GetRecipeTemplate(h(), rep.ID)), {rep.ID}},
      {"by name", One(GetRecipeTemplateByName(h(), "WordPress")), {up.ID}},
      {"by prefix", One(GetRecipeTemplateByPrefix(h(), "gitlab")), {rep.ID}},
      {"by prefix none", One(GetRecipeTemplateByPrefix(h(), "nope")), {}, nf},
      {"all, newest first", Many(GetAllRecipeTemplates(h())), {rep.ID, up.ID}},
      {"reserved", Set(GetRecipeTemplatesReserved(h())), {rep.ID}},
      {"reserved by name", One(GetRecipeTemplateReservedByName(h(), "GitLab")), {rep.ID}},
      {"reserved by name, uploaded", One(GetRecipeTemplateReservedByName(h(), "WordPress")), {},
       "DB: List of recipe template is empty.: record not found"},
      {"of repository", Set(GetRecipeTemplatesByRepository(h(), 3)), {rep.ID}},
  });

  RecipeTemplate dupName;
  // The prefix is new, so only the name can clash.
  dupName.Name = "WordPress", dupName.Prefix = "wp2";
  base::Error e = dupName.Create(h());
  ASSERT_TRUE(e);
  // A find from the end limited to position 0 is a "starts with" test; the rest of the database's
  // message is left open.
  EXPECT_EQ(e.Text().rfind("DB: Could not create recipe template: Duplicate entry", 0), 0u) << e.Text();
  RecipeTemplate dupPrefix = rep;
  // ID 0 and an empty CreatedAt turn the copy into a new row. With the new name, "gitlab" is the
  // only value that clashes.
  dupPrefix.Name = "GitLab2", dupPrefix.ID = 0, dupPrefix.CreatedAt.reset();
  EXPECT_TRUE(dupPrefix.Create(h()));
  // The prefix still belongs to the WordPress row, so the update must fail. This has to run before
  // that row is deleted below.
  rep.Prefix = "wordpress";
  e = rep.Update(h());
  EXPECT_EQ(e.Text().rfind("DB: Could not update recipe template: Duplicate entry", 0), 0u) << e.Text();
  // Deletes are hard, so the name is free again.
  ASSERT_FALSE(up.Delete(h()));
  // The object was already used in a failed Create, so both members are cleared to insert it as a
  // fresh row.
  dupName.ID = 0;
  dupName.CreatedAt.reset();
  EXPECT_FALSE(dupName.Create(h()));
}

// Covers the tables that hang on a template. Two templates share file names and roles, so a lookup
// or delete that ignores one of its conditions is caught.
TEST_F(RecipeRecords, FilesImagesRightsAndRepositories) {
  auto file = [](uint32_t tmpl, const char* name, const char* path, bool dir, std::optional<uint32_t> parent) {
    RecipeTemplateFile f;
    f.TemplateID = tmpl, f.Name = name, f.Path = path, f.IsDir = dir, f.ParentDirID = parent;
    EXPECT_FALSE(f.Create(DBHandle));
    return f;
  };
  RecipeTemplateFile top = file(1, "roles", "/wp/roles", true, {});
  RecipeTemplateFile site = file(1, "site.yml", "/wp/site.yml", false, {});
  RecipeTemplateFile inner = file(1, "main.yml", "/wp/roles/main.yml", false, top.ID);
  // Has the same name as the file in template 1, which shows that the lookups by name and by ID
  // stay within one template.
  RecipeTemplateFile other = file(2, "site.yml", "/gl/site.yml", false, {});
  const std::string nfs = "DB: Could not find recipe template files: record not found";
  // The lookup by name takes no parent, 0 and -1 all as the top level. The listing by parent does
  // not: only an absent parent means the top level there, and 0 is looked up as a folder ID that
  // matches nothing. A folder lookup on a file's path fails, though the path exists.
  Check({
      {"by id", One(GetRecipeTemplateFile(h(), inner.ID)), {inner.ID}},
      {"of template", Set(GetRecipeTemplateFilesByTemplateID(h(), 1)), {top.ID, site.ID, inner.ID}},
      {"id+template", One(GetRecipeTemplateFileByIDAndTemplateID(h(), other.ID, 1)), {},
       "DB: Could not find recipe template file: record not found"},
      {"name at top, no parent", Set(GetRecipeTemplateFilesByNameAndParentFolderAndTemplateID(h(), "site.yml", {}, 1)),
       {site.ID}},
      {"name at top, 0", Set(GetRecipeTemplateFilesByNameAndParentFolderAndTemplateID(h(), "site.yml", 0, 1)),
       {site.ID}},
      {"name at top, -1", Set(GetRecipeTemplateFilesByNameAndParentFolderAndTemplateID(h(), "site.yml", -1, 1)),
       {site.ID}},
      {"name in folder",
       Set(GetRecipeTemplateFilesByNameAndParentFolderAndTemplateID(h(), "main.yml", int64_t(top.ID), 1)),
       {inner.ID}},
      {"children of top level", Set(GetRecipeTemplateFilesByTemplateIDAndParentID(h(), 1, {})), {top.ID, site.ID}},
      {"children of folder", Set(GetRecipeTemplateFilesByTemplateIDAndParentID(h(), 1, top.ID)), {inner.ID}},
      {"children of 0", Set(GetRecipeTemplateFilesByTemplateIDAndParentID(h(), 1, 0u)), {}},
      {"by path", One(GetRecipeTemplateFileByTemplateIDAndPath(h(), 1, "/wp/site.yml")), {site.ID}},
      {"folder by path", One(GetRecipeTemplateDirectoryByTemplateIDAndPath(h(), 1, "/wp/roles")), {top.ID}},
      {"folder by path of a file", One(GetRecipeTemplateDirectoryByTemplateIDAndPath(h(), 1, "/wp/site.yml")), {},
       nfs},
  });
  ASSERT_FALSE(DeleteRecipeTemplateFilesByTemplateID(h(), 1));
  EXPECT_TRUE(GetRecipeTemplateFilesByTemplateID(h(), 1).value.empty());

  RecipeTemplateImage img;
  // The size is 12,884,901,888, which needs more than 32 bits. Its low 32 bits are zero, so a
  // value cut to 32 bits would read back as 0.
  img.TemplateID = 1, img.Size = 3LL << 32, img.Encoding = "Base64";
  ASSERT_FALSE(img.Create(h()));
  EXPECT_EQ(GetRecipeTemplateImageByTemplateID(h(), 1).value.Size, 3LL << 32);
  ASSERT_FALSE(DeleteRecipeTemplateImageByTemplateID(h(), 1));  // for good, like the other template tables
  EXPECT_EQ(GetRecipeTemplateImageByTemplateID(h(), 1).err.Text(),
            "DB: Could not find recipe template image: record not found");
  // Starts at -1 so that a callback that never runs cannot pass for a count of 0.
  int64_t rows = -1;
  // Raw SQL also counts rows that are merely marked as deleted, which the model's lookup would
  // hide.
  ASSERT_FALSE(DBHandle.Query("SELECT COUNT(*) FROM recipe_template_images", {},
                              [&](const sql::Row& r) { rows = r.Int(0); }));
  EXPECT_EQ(rows, 0);

  auto right = [](uint32_t tmpl, const char* role) {
    RecipeTemplatePermission p;
    p.TemplateID = tmpl, p.Role = role, p.Read = true, p.Write = true;
    EXPECT_FALSE(p.Create(DBHandle));
    return p;
  };
  // "ops" is given in two templates and "dev" in one of them, so the delete by role must cross
  // templates and still leave template 1's other role.
  RecipeTemplatePermission r1 = right(1, "ops"), r2 = right(2, "ops"), r3 = right(1, "dev");
  EXPECT_TRUE(GetRecipeTemplatePermissionByTemplateIDAndRole(h(), 1, "dev").value.Write);
  ASSERT_FALSE(DeleteRecipeTemplatePermissionsByRole(h(), "ops"));
  Check({
      {"dev kept", One(GetRecipeTemplatePermissionByTemplateIDAndRole(h(), 1, "dev")), {r3.ID}},
      {"ops gone", One(GetRecipeTemplatePermissionByTemplateIDAndRole(h(), 2, "ops")), {},
       "DB: Could not find recipe template permission: record not found"},
  });
  (void)r1, (void)r2;
  ASSERT_FALSE(DeleteRecipeTemplatePermissionsByTemplateID(h(), 1));
  // A count of 0 proves both deletes hard: the "ops" rows went by role and the "dev" row by
  // template, and a soft delete in either step would leave rows to count.
  ASSERT_FALSE(DBHandle.Query("SELECT COUNT(*) FROM recipe_template_permissions", {},
                              [&](const sql::Row& r) { rows = r.Int(0); }));
  EXPECT_EQ(rows, 0);  // hard

  RecipeTemplateRepos repo;
  repo.Name = "default", repo.URL = "http://repo.example/LATEST", repo.Status = "enabled";
  ASSERT_FALSE(repo.Create(h()));
  // Even the lookups of a single repository fail with the list wording.
  const std::string empty = "DB: List of recipe template repos is empty.: record not found";
  Check({
      {"repos", Set(GetAllRecipeTemplateRepos(h())), {repo.ID}},
      {"repo by id", One(GetRecipeTemplateRepo(h(), repo.ID)), {repo.ID}},
      {"repo by name", One(GetRecipeTemplateRepoByName(h(), "default")), {repo.ID}},
      {"repo by url", One(GetRecipeTemplateRepoByURL(h(), "http://repo.example/LATEST")), {repo.ID}},
      {"repo by name none", One(GetRecipeTemplateRepoByName(h(), "x")), {}, empty},
      {"repo by id none", One(GetRecipeTemplateRepo(h(), 999)), {}, empty},
  });
}

TEST_F(RecipeRecords, RunsAndInstalledTemplates) {
  RecipeInstalledTemplate t1, t2, t3;
  t1.Name = "WordPress", t1.Version = "1.0";
  t2.Name = "WordPress", t2.Version = "1.1";
  t3.Name = "GitLab", t3.Version = "1.0";
  // Goes over pointers so that the new IDs land in t1, t2 and t3 themselves, where the later
  // checks read them.
  for (auto* t : {&t1, &t2, &t3}) ASSERT_FALSE(t->Create(h()));
  auto [grouped, eg] = GetRecipesInstalledTemplateGroupedByID(h());
  ASSERT_FALSE(eg);
  ASSERT_EQ(grouped.size(), 3u);
  // The grouped listing reads the ID alone, so the name stays empty and the creation time unset
  // although the stored rows have both.
  for (const auto& g : grouped) {
    EXPECT_NE(g.ID, 0u);
    EXPECT_EQ(g.Name, "");
    EXPECT_FALSE(g.CreatedAt);
  }
  // Comes after the grouped listing, which still expects three rows.
  ASSERT_FALSE(t3.Delete(h()));  // hard
  Check({
      {"by id", One(GetRecipeInstalledTemplate(h(), t2.ID)), {t2.ID}},
      {"by id gone", One(GetRecipeInstalledTemplate(h(), t3.ID)), {},
       "DB: Could not find recipe installed template: record not found"},
      {"by id, list wording", One(GetRecipeInstalledTemplatesByID(h(), t3.ID)), {},
       "DB: List of recipe installed template is empty.: record not found"},
      {"name+version", One(GetRecipeInstalledTemplateByNameAndVersion(h(), "WordPress", "1.1")), {t2.ID}},
  });

  RecipeInstalledTemplateImage img;
  // The 70,000 letters exceed the 65,535 bytes of a plain text column, so the read-back shows that
  // the whole picture fits.
  img.InstalledTemplateID = t1.ID, img.Image = "data:image/png;base64," + std::string(70000, 'A');
  ASSERT_FALSE(img.Create(h()));
  EXPECT_EQ(GetRecipeInstalledTemplateImageByInstalledTemplateID(h(), t1.ID).value.Image, img.Image);
  ASSERT_FALSE(img.Update(h()));
  ASSERT_FALSE(DeleteRecipeInstalledTemplateImageByInstalledTemplateID(h(), t1.ID));
  EXPECT_EQ(GetRecipeInstalledTemplateImageByInstalledTemplateID(h(), t1.ID).err.Text(),
            "DB: Could not find recipe installed template  image: record not found");

  // A run and its re-run: the first points to the newest.
  Recipe first;
  first.TemplateID = t1.ID, first.ClusterID = 4, first.Status = "BUILD", first.IsLatestExecution = true;
  ASSERT_FALSE(first.Create(h()));
  // The ID is known only once the row is inserted, so pointing a run to itself takes a second
  // write.
  first.LatestRecipeID = first.ID;
  ASSERT_FALSE(first.Update(h()));
  Recipe rerun = first;
  // The copy keeps template, cluster and status, and the cleared ID makes it a new row. Until its
  // own ID is set below, it still points to the first run.
  rerun.ID = 0, rerun.CreatedAt.reset();
  ASSERT_FALSE(rerun.Create(h()));
  rerun.LatestRecipeID = rerun.ID;
  ASSERT_FALSE(rerun.Update(h()));
  // Completes the switch: if the runs have IDs 1 and 2, both now hold 2, and only run 2 keeps the
  // latest flag it copied from the first. The "by latest" row below relies on this to find both.
  first.LatestRecipeID = rerun.ID, first.IsLatestExecution = false;
  ASSERT_FALSE(first.Update(h()));
  Recipe elsewhere;
  // Has its own template and cluster, so it must stay out of the results for cluster 4 and survive
  // that cluster's delete.
  elsewhere.TemplateID = t2.ID, elsewhere.ClusterID = 5;
  ASSERT_FALSE(elsewhere.Create(h()));
  Check({
      {"by id", One(GetRecipe(h(), rerun.ID)), {rerun.ID}},
      {"of cluster", Set(GetRecipesByClusterID(h(), 4)), {first.ID, rerun.ID}},
      {"of installed template", Set(GetRecipesByRecipeInstalledTemplateID(h(), t2.ID)), {elsewhere.ID}},
      {"by latest", Set(GetRecipesByLatestRecipeId(h(), rerun.ID)), {first.ID, rerun.ID}},
  });

  // The links hang on the re-run, not on the first run, and each kind is listed by that run's ID.
  RecipeVM vm1, vm2;
  vm1.RecipeID = rerun.ID, vm1.VMID = 70;
  vm2.RecipeID = rerun.ID, vm2.VMID = 71;
  RecipeNetwork net;
  net.RecipeID = rerun.ID, net.NetworkID = 9;
  RecipeDatastore ds;
  ds.RecipeID = rerun.ID, ds.DatastoreID = 3;
  ASSERT_FALSE(vm1.Create(h()));
  ASSERT_FALSE(vm2.Create(h()));
  ASSERT_FALSE(net.Create(h()));
  ASSERT_FALSE(ds.Create(h()));
  Check({
      {"vms", Set(GetRecipeVMs(h(), rerun.ID)), {vm1.ID, vm2.ID}},
      {"networks", Set(GetRecipeNetworksByRecipeID(h(), rerun.ID)), {net.ID}},
      {"datastores", Set(GetRecipeDatastoresByRecipeID(h(), rerun.ID)), {ds.ID}},
  });
  // The VM links are removed by run ID and the runs by cluster, in two separate calls. The last
  // row below shows that the second call stays within cluster 4.
  ASSERT_FALSE(DeleteRecipesVMByRecipeID(h(), rerun.ID));
  ASSERT_FALSE(DeleteRecipesByClusterID(h(), 4));
  Check({
      {"vms gone", Set(GetRecipeVMs(h(), rerun.ID)), {}},
      {"runs gone", Set(GetRecipesByClusterID(h(), 4)), {}},
      {"other cluster kept", Set(GetRecipesByClusterID(h(), 5)), {elsewhere.ID}},
  });
}

}  // namespace
}  // namespace db
