// The cluster probe: whether a cluster's controller answers, which keeps the cluster "enabled"
// or "disabled", repairs its general storage provider assignment when it comes (back) into
// service, takes the primary node's addresses and mirrors the nodes with their storages.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "app/context.hpp"
#include "base/error.hpp"
#include "db/clusters/cluster.hpp"

namespace models {

// The storage provider calls of the repair: by default the provider subsystem's own; tests may
// put doubles in their place. Each takes the cluster's lock itself, so the probe releases its
// hold around them. Emptied: the repair step is skipped.
struct ProbeProviderHooks {
  std::function<base::Error(app::Context&, std::optional<uint32_t> providerID, uint32_t clusterID)>
      deassignInconsistent;
  std::function<base::Error(app::Context&, uint32_t providerID, uint32_t clusterID)> assign;
};
ProbeProviderHooks& ProbeHooks();

// Probes the cluster (only its ID is used; the row is read again under its lock). Returns
// nothing: the outcome is the cluster's status, its node rows and the log. A cluster deleted
// while the probe waited or while it gave up its lock ends the probe without a write.
void UpdateClusters(app::Context& ctx, const db::Cluster& cluster);

}  // namespace models
