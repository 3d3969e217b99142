// The background job of one move: the backup awaited, its image downloaded on the destination,
// a flavor found or made, the source stopped, the new VM made and the source deleted, each step
// recorded in the move record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "db/backups/move_status.hpp"
#include "models/instances/instances.hpp"

namespace models {

struct MoveJobInput {
  uint32_t SrcResourceGroupID = 0;
  uint32_t InstanceID = 0;
  std::string Role;
  uint32_t SrcClusterID = 0;
  std::string SrcClusterName;
  uint32_t DestClusterID = 0;
  std::string DestClusterName;
  uint32_t DestResourceGroupID = 0;
  std::string DestRootDatastore;  // the controller's datastore ID
  std::vector<InstanceInterface> DestNetworks;
  uint32_t BackupID = 0;
  db::MoveStatus Record;
};

// Runs the whole move on the calling thread (the request starts it as a job).
void moveInstance(instanceCtrl& ic, MoveJobInput in);

}  // namespace models
