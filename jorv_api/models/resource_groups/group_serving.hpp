// How the nodes' answers, below this subsystem, serve a resource group.
#pragma once

namespace models {

// Makes them serve their groups (GetClusterResourceGroupsOfNode) as this subsystem serves them,
// without the permissions. Once, at start (the wiring).
void InstallResourceGroupServing();

}  // namespace models
