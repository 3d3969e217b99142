// The cluster probe: whether a cluster's controller answers, which keeps the cluster "enabled"
// or "disabled", repairs its general storage provider assignment when it comes (back) into
// service (through the provider subsystem, whose calls take the cluster's lock themselves, so
// the probe gives up its hold around them), takes the primary node's addresses and mirrors the
// nodes with their storages.
#pragma once

#include <cstdint>

#include "app/context.hpp"
#include "base/error.hpp"
#include "db/clusters/cluster.hpp"

namespace models {

// Probes the cluster (only its ID is used; the row is read again under its lock). Returns
// nothing: the outcome is the cluster's status, its node rows and the log. A cluster deleted
// while the probe waited or while it gave up its lock ends the probe without a write.
void UpdateClusters(app::Context& ctx, const db::Cluster& cluster);

}  // namespace models
