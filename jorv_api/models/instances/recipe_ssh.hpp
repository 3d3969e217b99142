// The SSH connections from a recipe run's VMs back to this server: one local port per VM, the
// controller asked to connect each VM to it, polled until every VM reports its connection, and
// the port kept on the instance row (ReversedPort) for the run's inventory; and the removal of
// one VM's connection after the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "base/error.hpp"

namespace models {

// One recipe VM as recipe execution hands it over: the instance's database ID and the user
// the playbook logs in as.
struct RecipeTunnelVM {
  uint32_t ID = 0;
  std::string Username;
};

// A recipe run as far as its connections go.
struct RecipeTunnelRun {
  uint32_t ClusterID = 0;
  std::vector<RecipeTunnelVM> VMs;
};

// One connection as the controller lists it.
struct InstanceJORVConnectionInfo {
  uint32_t InstanceID = 0;
  std::string Username;
  bool HasPublicKey = false;
  std::optional<uint32_t> ReservedPort;
  std::string Error;
  std::string State;

  template <class V>
  void Fields(V& v) {
    v("InstanceID", InstanceID, {.json = "instance_id"});
    v("Username", Username, {.json = "username"});
    v("HasPublicKey", HasPublicKey, {.json = "has_public_key"});
    v("ReservedPort", ReservedPort, {.json = "reserved_port"});
    v("Error", Error, {.json = "error"});
    v("State", State, {.json = "state"});
  }
};

// Picks a free port of [min_recipe_ssh_tunnel_port, max_recipe_ssh_tunnel_port): held by no
// live instance's ReversedPort, not in `picked`, not held by a create still running, and such
// that neither port + cluster_expose_port_offset nor port + cluster_secure_expose_port_offset
// is the server's port. The port stays held for the process until ReleaseSSHTunnelPort. Fails
// when no port of the range is free.
base::Result<uint32_t> reserveSSHTunnelPort(app::Context& ctx, const std::set<uint32_t>& picked);
void ReleaseSSHTunnelPort(uint32_t port);

// Connects every VM of the run; the controller's entries of the run's VMs, or the error (with
// a code where there is one; no HTTP status).
base::Result<std::vector<InstanceJORVConnectionInfo>> createTunnelFromVMsToJorv(app::Context& ctx,
                                                                                const RecipeTunnelRun& run);

// Removes one VM's connection; 200, or the refusal with its status.
base::Result<base::Empty> DeleteTunnelFromVMToJORV(app::Context& ctx, uint32_t instanceID);

}  // namespace models
