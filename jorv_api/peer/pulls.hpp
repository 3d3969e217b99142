// The mirrors' pulls by name. Each subsystem registers the pull of its objects where it defines
// it, and the asset sync runs them by name in its fixed order, so the sync does not depend on
// every subsystem's header and a pull that is not built is simply not run:
//
//   void UpdateFlavorsForCluster(app::Context& ctx, const db::Cluster& cluster);
//   JORV_REGISTER_PULL(UpdateFlavorsForCluster);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/context.hpp"
#include "db/clusters/cluster.hpp"

namespace models {

// A pull of one cluster's objects; it logs its own failures and returns nothing.
using PullFunc = void (*)(app::Context&, const db::Cluster&);

void RegisterPull(std::string_view name, PullFunc f);
// The pull registered under `name`, or nullptr.
PullFunc FindPull(std::string_view name);
// Runs the pull registered under `name`; false when there is none.
bool RunPull(std::string_view name, app::Context& ctx, const db::Cluster& cluster);
// The names registered so far, sorted.
std::vector<std::string> RegisteredPulls();

struct PullRegistrar {
  PullRegistrar(std::string_view name, PullFunc f) { RegisterPull(name, f); }
};

}  // namespace models

#define JORV_REGISTER_PULL(fn) static const ::models::PullRegistrar jorv_pull_registrar_##fn(#fn, &fn)
