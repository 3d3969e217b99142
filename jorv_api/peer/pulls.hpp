// The mirrors' pulls by name. The asset sync runs them by name in its fixed order, so the sync
// does not depend on the headers of the subsystems above it; the server's wiring (wiring.cpp)
// registers every pull at start, and a pull that is not registered is simply not run:
//
//   peer::RegisterPull("UpdateFlavorsForCluster", &models::UpdateFlavorsForCluster);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/context.hpp"
#include "db/clusters/cluster.hpp"

namespace peer {

// A pull of one cluster's objects; it logs its own failures and returns nothing.
using PullFunc = void (*)(app::Context&, const db::Cluster&);

void RegisterPull(std::string_view name, PullFunc f);
// The pull registered under `name`, or nullptr.
PullFunc FindPull(std::string_view name);
// Runs the pull registered under `name`; false when there is none.
bool RunPull(std::string_view name, app::Context& ctx, const db::Cluster& cluster);
// The names registered so far, sorted.
std::vector<std::string> RegisteredPulls();

}  // namespace peer
