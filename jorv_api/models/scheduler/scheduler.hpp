// The scheduler: the start-up tasks, run once in order, and the ten periodic jobs that keep the
// mirror of every cluster, the health records, the statistics and the housekeeping current.
//
// The named tasks of other subsystems that it runs are registered through app/tasks.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/context.hpp"
#include "app/tasks.hpp"
#include "db/clusters/cluster.hpp"

namespace models {

// The pulls of one cluster's asset sync after its node pull, in their order.
const std::vector<std::string_view>& AssetPulls();

// Runs the start-up tasks and registers and starts the periodic jobs, then returns; the jobs
// run until StopScheduler.
void Scheduler();
// Runs Scheduler as a job of the server's job pool (start-up goes on serving meanwhile).
void StartScheduler();
// Stops the periodic jobs (at the end of the process): no new tick starts, and the per-cluster
// runs in flight are asked to stop and waited for.
void StopScheduler();

// One asset sync per cluster that is "enabled" or "disabled", each on a thread of its own.
void UpdateAssets(app::Context& ctx);
// The asset sync of one cluster (a copy of its record). A cluster whose sync is under way is
// skipped; false then.
bool UpdateClusterAssets(app::Context& ctx, const db::Cluster& cluster);
// One health poll per "enabled" cluster, each on a thread of its own.
void UpdateClustersHealthStatus(app::Context& ctx);
bool UpdateClusterHealthStatus(app::Context& ctx, const db::Cluster& cluster);
// Permanently removes rows soft-deleted longer ago than cleanup_deleted_assets_after_hours.
void CleanupDeletedAssets(app::Context& ctx);

}  // namespace models
