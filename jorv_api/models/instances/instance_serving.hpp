// How the node and platform-device answers, below this subsystem, serve an instance.
#pragma once

namespace models {

// Makes them serve instances as this subsystem serves them (the device marks stay as the
// platform-device subsystem writes them). Once, at start (the wiring).
void InstallInstanceServing();

}  // namespace models
