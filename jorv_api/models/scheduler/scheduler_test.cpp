/*
 * Checks the purge of soft-deleted rows against a real table state, and pins the names and order
 * of the asset pulls. The purge test inserts rows by raw SQL on both sides of the age limit, runs
 * the cleanup twice with different limits and compares what is left.
 */
#include "models/scheduler/scheduler.hpp"

#include <gtest/gtest.h>

#include "confs/confs.hpp"
#include "db/db_test_fixture.hpp"

namespace models {
namespace {

class Purge : public db::testing::DBTest {
 protected:
  // Reads without a filter on deleted_at, so a soft-deleted row still shows up here until it is
  // physically removed.
  std::vector<std::string> live(const std::string& table) {
    std::vector<std::string> names;
    (void)h().Query("SELECT name FROM `" + table + "` ORDER BY id", {},
                    [&](const sql::Row& r) { names.push_back(r.String(0)); });
    return names;
  }
};

TEST_F(Purge, RemovesRowsDeletedLongerAgoThanTheAgeFromEveryTable) {
  confs::Conf.CleanupDeletedAssetsAfterHours = 240;
  for (const char* table : {"flavors", "roles"}) {
    // With the limit at 240 hours, 241 falls past the cutoff and 239 short of it; the third row is
    // 900 hours old but has a NULL deleted_at, which shows that creation time does not count.
    Exec(std::string("INSERT INTO `") + table + "` (created_at, updated_at, deleted_at, name) VALUES "
         "(NOW(), NOW(), NOW() - INTERVAL 241 HOUR, 'old'), "
         "(NOW(), NOW(), NOW() - INTERVAL 239 HOUR, 'recent'), "
         "(NOW() - INTERVAL 900 HOUR, NOW(), NULL, 'never')");
  }
  app::Context ctx = app::Context::Job("sched-cleanup-test");
  CleanupDeletedAssets(ctx);
  EXPECT_EQ(live("flavors"), (std::vector<std::string>{"recent", "never"}));
  EXPECT_EQ(live("roles"), (std::vector<std::string>{"recent", "never"}));

  // A shorter age reaches the recent one; a row never deleted stays whatever its age.
  confs::Conf.CleanupDeletedAssetsAfterHours = 200;
  CleanupDeletedAssets(ctx);
  EXPECT_EQ(live("flavors"), (std::vector<std::string>{"never"}));
  // The configuration is global to the process, so the limit is put back for later tests.
  confs::Conf.CleanupDeletedAssetsAfterHours = 240;
}

TEST(AssetPulls, RunInTheirFixedOrder) {
  EXPECT_EQ(AssetPulls(), (std::vector<std::string_view>{
                              "UpdateFlavorsForCluster", "UpdateReposForCluster", "UpdateNetworksForCluster",
                              "UpdateDatastoresForCluster", "UpdateDisksForCluster", "UpdatePCIDevsForCluster",
                              "UpdatePLTDevsForCluster", "UpdateResourceGroupsForCluster", "UpdateCoresForCluster",
                              "UpdateImagesForCluster", "UpdateInstancesForCluster", "UpdateVDisksForCluster",
                              "UpdateTessikMessagesForCluster", "UpdateDHCPSubnetsForCluster"}));
}

}  // namespace
}  // namespace models
