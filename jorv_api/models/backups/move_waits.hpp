// Operations that turn one controller request into a finished fact by waiting for the database
// mirror to show it (a VM gone, a VM ACTIVE), and the flavor a moved VM gets on its destination
// cluster. The waits read the mirror, so they see a change only after the next instance pull.
// Their errors are plain texts that reach users as alert descriptions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "models/storage/flavors.hpp"
#include "models/instances/instances.hpp"

namespace models {

// Deletes the VM at its controller and waits until its row is gone (the pull removes it; this
// never deletes the row itself and takes no lock). No error means gone.
base::Error DeleteInstanceAndWaitDisappear(instanceCtrl& ic, uint32_t rgID, uint32_t instanceID,
                                            std::string_view role);

// Creates a VM from an image in the group and waits until its mirrored row is "ACTIVE"; gives
// the row's database ID. Stores nothing itself. imageQuenlorID and rootDatastore are the
// controller's own IDs; flavorID and the interfaces' network IDs are database IDs of `clusterID`.
// On failure QuenlorID is the controller's ID of a VM that was created all the same (0: none),
// so that the caller can remove it.
struct CreatedVM {
  uint32_t ID = 0;
  uint32_t QuenlorID = 0;
};
base::Result<CreatedVM> CreateInstanceAndWaitActive(instanceCtrl& ic, std::string_view role, const std::string& name,
                                                   uint32_t clusterID, uint32_t imageQuenlorID, uint32_t flavorID,
                                                   uint32_t rgID, const std::string& rootDatastore,
                                                   const std::vector<InstanceInterface>& networks);

// A flavor of the destination cluster that fits the VM: a stored one with the VM's sizes, or one
// created for it (created = true: the caller deletes it when done).
struct MoveFlavor {
  uint32_t ID = 0;
  bool Created = false;
};
base::Result<MoveFlavor> getOrCreateFlavorFromCluster(instanceCtrl& ic, uint32_t rgID, uint32_t instanceID,
                                                      std::string_view role, uint32_t destClusterID);

// The creation request of a move's flavor for the served VM (public for tests).
CreateFlavorOpts MoveFlavorOpts(const Instance& vm);

// Deletes the flavor at the cluster's controller; its row is left for the flavor pull.
base::Error DeleteFlavorFromCluster(instanceCtrl& ic, uint32_t flavorID, uint32_t clusterID);

}  // namespace models
