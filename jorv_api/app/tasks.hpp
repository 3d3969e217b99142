// Named tasks that the scheduler runs on behalf of the subsystems that own them.
//
// Work of subsystems that the scheduler runs (the fix-ups after a restart, the recipe
// template syncs, the scheduled snapshots, the backups) is reached by name, as the pulls are:
// the server's wiring (wiring.cpp) registers every task at start,
//
//   app::RegisterSchedulerTask("UpdateMovesAfterJorvRestart", &models::UpdateMovesAfterJorvRestart);
//
// and a task that is not registered is skipped (logged at debug). The names the scheduler runs:
// "UpdateMovesAfterJorvRestart", "UpdateClustersStatusAfterJorvRestart",
// "RemoveUnfinishedClusterAdds", "RemoveUnfinishedDBBackups", "EndRecipeRunsCutShort",
// "MarkInterruptedAWSBuilds", "RepairRecipeTemplatesAfterJorvRestart",
// "AddDefaultRecipeTemplateRepo", "UpdateRecipeTemplates", "StartAllScheduledSnapshots" (the
// scheduled-snapshot controller's StartAll with the role "admin"), "UpdateAvailabilityZones",
// "CheckScheduledSnapshots", "SyncTemplates", "CreateDBBackup" (the database-backup
// controller's Create) and "RemoveExpiredUploads" (every minute).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/context.hpp"

namespace app {

using SchedulerTask = void (*)(app::Context&);
void RegisterSchedulerTask(std::string_view name, SchedulerTask f);
// Runs the task registered under `name`; false (logged at debug) when there is none.
bool RunSchedulerTask(std::string_view name, app::Context& ctx);
// The names registered so far, sorted.
std::vector<std::string> RegisteredSchedulerTasks();

}  // namespace app
