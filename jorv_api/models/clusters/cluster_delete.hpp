// Deleting a cluster: the cluster row and everything the server mirrors or keeps for it (rows
// of every subsystem, its authorized-keys line, its key pair files, its web exposure or its
// cloud resources).
//
// The parts of the teardown that reach other subsystems go through TeardownHooks: the provider
// detach and the AWS teardown are the lower layers' own calls by default, the removal of the
// server's sessions at the controller is installed by the appliance at start; tests may put
// doubles in their place. A hook that is empty is skipped with a log line, except the AWS
// teardown, without which an AWS cluster's row stays in "Deleting Cluster" (its cloud resources
// are not known to be released, so the row is not dropped).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/context.hpp"
#include "base/error.hpp"
#include "db/clusters/cluster.hpp"

namespace models {

struct ClusterTeardownHooks {
  // Detaches the cluster's general storage provider at the controller; takes the cluster's
  // lock itself.
  std::function<base::Error(app::Context&, uint32_t providerID, uint32_t clusterID)> deassignProvider;
  // Removes this server's sessions at the cluster's controller (tunnel port given).
  std::function<base::Error(app::Context&, uint32_t tunnelPort)> removeJorv2Session;
  // Tears down an AWS cluster's cloud resources and deletes its row when that succeeds (run in
  // the background with the server's ID, the execution provider, the region and the row).
  std::function<void(app::Context&, const std::string& jorvUUID, uint32_t executionProviderID,
                     const std::string& region, db::Cluster row)>
      deleteAWSCluster;
};

ClusterTeardownHooks& TeardownHooks();

// Tears the cluster's AWS resources down (found by its tags) and deletes its row; the first
// failure becomes the row's status and the row stays.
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
