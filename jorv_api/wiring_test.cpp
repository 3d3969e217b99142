// The wiring registers every pull and task under the name the scheduler runs it by: a name it
// misses is skipped by the scheduler without a word above debug.
#include "wiring.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/tasks.hpp"
#include "models/scheduler/scheduler.hpp"
#include "peer/pulls.hpp"

namespace {

TEST(Wiring, RegistersEveryPullAndTaskTheSchedulerRuns) {
  wiring::Parts();

  std::vector<std::string> pulls{"UpdateClusters", "UpdateSupportSessionForCluster", "UpdateNodesForCluster"};
  for (std::string_view name : models::AssetPulls()) pulls.emplace_back(name);
  auto registeredPulls = peer::RegisteredPulls();
  EXPECT_EQ(registeredPulls.size(), pulls.size());
  for (const auto& name : pulls) EXPECT_TRUE(peer::FindPull(name)) << name << " is not registered";

  const std::vector<std::string> tasks{
      "AddDefaultRecipeTemplateRepo", "CheckScheduledSnapshots", "CreateDBBackup", "EndRecipeRunsCutShort",
      "MarkInterruptedAWSBuilds", "RemoveExpiredUploads", "RemoveUnfinishedClusterAdds", "RemoveUnfinishedDBBackups",
      "RepairRecipeTemplatesAfterJorvRestart", "StartAllScheduledSnapshots", "SyncTemplates",
      "UpdateAvailabilityZones", "UpdateClustersStatusAfterJorvRestart", "UpdateMovesAfterJorvRestart",
      "UpdateRecipeTemplates"};
  EXPECT_EQ(app::RegisteredSchedulerTasks(), tasks);
}

}  // namespace
