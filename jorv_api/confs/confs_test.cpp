/*
 * Checks how configuration text becomes a Configuration: the key names, the defaults, the value
 * kinds a key accepts, the paths built from the home folder, and the outcome for broken or absent
 * files. The default and value-kind tests go through the local Parse helper, which also expects
 * that parsing gives no error. The broken-input test calls confs::Parse and confs::ParseFile
 * directly, because there the error is part of the expected result. The last test takes the full
 * route from environment variable to file to the global confs::Conf, so it changes process-wide
 * state.
 */
#include "confs/confs.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <unistd.h>
#include <functional>

namespace {

// The check is non-fatal, so after a parse error the caller still gets the returned value and its
// own checks run too. The input is added to the failure message to show which text was at fault.
confs::Configuration Parse(const std::string& text) {
  auto [c, err] = confs::Parse(text);
  EXPECT_EQ(err.Text(), "") << text;
  return c;
}

TEST(Configuration, HasAll149KeysOnce) {
  auto names = confs::KeyNames();
  EXPECT_EQ(names.size(), 149u);
  // The set drops duplicates, so an equal size proves that no name repeats: 149 names with one
  // pair alike would leave 148 here.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 149u);
}

TEST(Configuration, DefaultsOfAnEmptyFile) {
  auto c = Parse("");
  EXPECT_EQ(c.ServerPort, 8999);
  EXPECT_EQ(c.ExpirationCookie, 36000);
  EXPECT_EQ(c.HomeFolder, "/home/jorv-user");
  EXPECT_EQ(c.RecipeTmpFolder, "/home/jorv-user/Downloads");
  EXPECT_EQ(c.SSHKeysFolder, "/home/jorv-user/.ssh/");
  EXPECT_EQ(c.DBBackupFolder, "/home/jorv-user");
  EXPECT_EQ(c.AssetsSyncPeriodSeconds, 30u);
  EXPECT_TRUE(c.KeepCompletedMoveHistory);
  EXPECT_FALSE(c.SupportCreateCluster);
  EXPECT_EQ(c.MaxAWSAnswerMB, 16);
  EXPECT_EQ(c.AWSCallTimeoutSecs, 45);
  EXPECT_EQ(c.MaxAWSListPages, 1000);
  EXPECT_EQ(c.MaxDockerAnswerMB, 64);
  // Fatal, unlike the checks around it, because index 14 is read below and a shorter list would be
  // read out of bounds.
  ASSERT_EQ(c.DefaultNetDescriptions.size(), 15u);
  EXPECT_EQ(c.DefaultNetDescriptions[1], "Openstack PUB");
  EXPECT_EQ(c.DefaultNetDescriptions[14], "External NIC");
  EXPECT_EQ(c.AWSInstanceTypes.size(), 7u);
  EXPECT_EQ(c.AWSImageOwners, std::vector<std::string>{"self"});
  EXPECT_EQ(c.AWSIngressCIDRs, std::vector<std::string>{"0.0.0.0/0"});
  EXPECT_EQ(c.ClusterMapTokenScopes.size(), 5u);
  EXPECT_EQ(c.DKImageNames.size(), 3u);
  EXPECT_EQ(c.DKImageNames["primary"], "DKImage_v4.2.10");
  // Only the tail of each URL is pinned, so the host may change without breaking these checks.
  EXPECT_TRUE(c.RecipeURL.ends_with("/LATEST"));
  EXPECT_TRUE(c.DefaultAppLibraryRepoURL.ends_with("/marketplace/templates.json"));
  EXPECT_TRUE(c.ClusterMapAPIURL.ends_with("/tokens/v2/"));
  // Secrets have no built-in value.
  EXPECT_EQ(c.ControllerPassword, "");
  EXPECT_EQ(c.QuenlorUserPassword, "");
  EXPECT_EQ(c.DefaultJORVPassword, "");
  EXPECT_EQ(c.ClusterMapAccessToken, "");
  EXPECT_EQ(c.MySQLPassword, "");
}

// Each row pairs a configuration text with a condition on the result. A value of the wrong kind is
// passed over without an error: the quoted "60" and the float 60.0 both have to parse cleanly and
// leave expiration_cookie at 36000.
TEST(Configuration, EachKindTakesItsOwnKindOnly) {
  struct Case {
    const char* line;
    // The Configuration is const here, so the map rows read with at().
    std::function<bool(const confs::Configuration&)> holds;
  } cases[] = {
      {"expiration_cookie = 60", [](auto& c) { return c.ExpirationCookie == 60; }},
      {"expiration_cookie = \"60\"", [](auto& c) { return c.ExpirationCookie == 36000; }},
      {"expiration_cookie = 60.0", [](auto& c) { return c.ExpirationCookie == 36000; }},
      {"max_recipe_template_upload_size_mb = 7", [](auto& c) { return c.MaxRecipeTemplateUploadSizeMB == 7; }},
      {"max_recipe_template_upload_size_mb = 7",
       [](auto& c) { return c.MaxRecipeTemplateUnpackedSizeMB == 350; }},
      {"max_recipe_template_unpacked_size_mb = 9", [](auto& c) { return c.MaxRecipeTemplateUnpackedSizeMB == 9; }},
      {"", [](auto& c) { return c.MaxRecipeTemplateArchiveMembers == 50000; }},
      {"max_recipe_template_archive_members = 12", [](auto& c) { return c.MaxRecipeTemplateArchiveMembers == 12; }},
      {"recipe_repo_list_max_entries = 5", [](auto& c) { return c.RecipeRepoListMaxEntries == 5; }},
      {"recipe_repo_sync_timeout_secs = \"5\"", [](auto& c) { return c.RecipeRepoSyncTimeoutSecs == 3600; }},
      {"cluster_update_timeout_mins = 3", [](auto& c) { return c.ClusterUpdateTimeoutMins == 3; }},
      {"clusters_sync_period_seconds = 5", [](auto& c) { return c.AssetsSyncPeriodSeconds == 5u; }},
      // A negative integer for an unsigned key keeps its bit pattern.
      {"minimum_ebs_volumes = -1", [](auto& c) { return c.MinimumEBSVolumes == UINT64_MAX; }},
      {"mysql_user = \"root\"", [](auto& c) { return c.MySQLUser == "root"; }},
      {"mysql_user = 5", [](auto& c) { return c.MySQLUser == "jorv"; }},
      {"support_create_cluster = true", [](auto& c) { return c.SupportCreateCluster; }},
      {"support_create_cluster = 1", [](auto& c) { return !c.SupportCreateCluster; }},
      {"keep_completed_move_history = \"false\"", [](auto& c) { return c.KeepCompletedMoveHistory; }},
      {"aws_instance_types = [\"x1.metal\"]",
       [](auto& c) { return c.AWSInstanceTypes == std::vector<std::string>{"x1.metal"}; }},
      {"aws_instance_types = \"x1.metal\"", [](auto& c) { return c.AWSInstanceTypes.size() == 7; }},
      {"aws_instance_types = [\"a\", 1]", [](auto& c) { return c.AWSInstanceTypes.size() == 7; }},
      {"aws_instance_types = []", [](auto& c) { return c.AWSInstanceTypes.empty(); }},
      {"dk_image_name = { primary = \"P\" }",
       [](auto& c) {
         // A table is merged into the defaults key by key: giving only primary leaves secondary
         // and manager as they were, and the count stays 3.
         return c.DKImageNames.size() == 3 && c.DKImageNames.at("primary") == "P" &&
                c.DKImageNames.at("secondary") == "DKImage_v4.2.10" &&
                c.DKImageNames.at("manager").starts_with("ubuntu/");
       }},
      {"dk_image_name = { tertiary = \"T\", primary = 3 }",
       [](auto& c) {
         // A new key joins the three defaults, which makes 4. The integer for primary is skipped
         // alone while its neighbour is kept, unlike the list ["a", 1], which is dropped whole.
         return c.DKImageNames.size() == 4 && c.DKImageNames.at("tertiary") == "T" &&
                c.DKImageNames.at("primary") == "DKImage_v4.2.10";
       }},
      {"dk_image_name = \"flat\"", [](auto& c) { return c.DKImageNames.size() == 3; }},
      {"home_folder = \"/srv/j\"",
       [](auto& c) {
         // Folders that are not set follow home_folder by plain joining, so the trailing slash in
         // the next row yields a double one. A folder that is set, like recipe_folder further
         // down, wins over the derived path.
         return c.RecipeFolder == "/srv/j/recipes" && c.AuthorizedKeysFile == "/srv/j/.ssh/authorized_keys" &&
                c.ScriptsPath == "/srv/j/scripts" && c.DBBackupFolder == "/srv/j";
       }},
      {"home_folder = \"/srv/j/\"", [](auto& c) { return c.RecipeFolder == "/srv/j//recipes"; }},
      {"home_folder = \"/srv/j\"\nrecipe_folder = \"/r\"",
       [](auto& c) { return c.RecipeFolder == "/r" && c.RecipeTmpFolder == "/srv/j/Downloads"; }},
      // Keys are top-level only.
      {"[server]\nport = 1", [](auto& c) { return c.ServerPort == 8999; }},
  };
  // Each row is parsed afresh, so no setting carries over to the next, and a failed row does not
  // stop the rest.
  for (const auto& k : cases) EXPECT_TRUE(k.holds(Parse(k.line))) << k.line;
}

// A failure still hands back a complete Configuration, derived paths included, next to the error.
TEST(Configuration, BrokenOrMissingFileGivesOneErrorAndDefaults) {
  auto [c, err] = confs::Parse("port = = 3\n");
  EXPECT_NE(err.Text(), "");
  EXPECT_EQ(c.ServerPort, 8999);
  EXPECT_EQ(c.AWSInstanceTypes.size(), 7u);

  auto missing = confs::ParseFile("/nonexistent/jorv-api.conf");
  // The comparison is exact and the reason is in lower case, so the message cannot be the C
  // library's "No such file or directory" used as it is.
  EXPECT_EQ(missing.err.Text(), "open /nonexistent/jorv-api.conf: no such file or directory");
  EXPECT_EQ(missing.value.RecipeFolder, "/home/jorv-user/recipes");
}

TEST(Configuration, LoadReadsTheFileNamedInTheEnvironment) {
  // A writable array, because mkstemp replaces the X characters in place with the name it chose.
  char path[] = "/tmp/jorv-conf-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string text = "port = 4242\n";
  ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
  close(fd);
  // Has to come before ConfigPath and Load; the final 1 overwrites a value inherited from the
  // surrounding environment.
  setenv("JORV_API_CONF", path, 1);
  EXPECT_EQ(confs::ConfigPath(), path);
  confs::Load();
  // Load stores into the global and not a returned value. The other tests here read only returned
  // values, so the 4242 left behind does not reach them.
  EXPECT_EQ(confs::Conf.ServerPort, 4242);
  setenv("JORV_API_CONF", "", 1);
  EXPECT_EQ(confs::ConfigPath(), "/etc/jorv-api.conf");
  unsetenv("JORV_API_CONF");
  unlink(path);
}

}  // namespace
