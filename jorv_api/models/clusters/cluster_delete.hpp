// Deleting a cluster: the cluster row and everything the server mirrors or keeps for it (rows
// of every subsystem, its authorized-keys line, its key pair files, its web exposure or its
// cloud resources).
//
// The general storage provider is detached through the provider subsystem and an AWS cluster's
// cloud resources are torn down here (deleteAWSCluster). The removal of the server's sessions at
// the controller belongs to the appliance, above this subsystem: it installs the remover at start
// (SetJorv2SessionRemover); without one, the deletion logs that the sessions cannot be removed
// and goes on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/context.hpp"
#include "base/error.hpp"
#include "db/clusters/cluster.hpp"

namespace models {

// Removes this server's sessions at the cluster's controller (tunnel port given).
using Jorv2SessionRemover = std::function<base::Error(app::Context&, uint32_t tunnelPort)>;
// Installs the remover; once, at start (the wiring). An empty one uninstalls it.
void SetJorv2SessionRemover(Jorv2SessionRemover f);

// Tears the cluster's AWS resources down (found by its tags) and deletes its row; the first
// failure becomes the row's status and the row stays. The deletion runs it in the background
// with the server's ID, the execution provider, the region and the row.
void deleteAWSCluster(app::Context& ctx, const std::string& jorvUUID, uint32_t executionProviderID,
                      const std::string& region, db::Cluster row);

// Whether the cluster may be deleted now: not while a move from or to it is going on (unless
// it is "disabled"), not while an AWS build is still creating it or its bring-up runs.
bool canBeDeleted(app::Context& ctx, uint32_t clusterID);

// Held while an AWS cluster's build or bring-up runs: the cluster cannot be deleted meanwhile,
// so that its teardown never races the steps that still use its VMs, row and keys (every step's
// wait is bounded, so the deletion becomes possible when the bring-up ends either way), and the
// start-up repair of builds cut short leaves it alone.
class BringUpMark {
 public:
  explicit BringUpMark(uint32_t clusterID);
  ~BringUpMark();
  BringUpMark(const BringUpMark&) = delete;
  BringUpMark& operator=(const BringUpMark&) = delete;

 private:
  uint32_t id_;
};
// Whether this process builds or brings up the cluster now.
bool BringUpRunning(uint32_t clusterID);

// Deletes the cluster; success is answered 204. Runs in the server's Locked mode under the
// cluster's lock. A deletion of a cluster that is already being deleted (a second request, or
// a repeat while the first still runs) waits for the first and then finds no row, or for an
// AWS cluster whose teardown still runs, is refused with 409 instead of starting a second
// teardown.
base::Result<base::Empty> DeleteCluster(app::Context& ctx, uint32_t clusterID);

}  // namespace models
