// The AWS clients and the provider operations behind the seams that the cluster, resource group
// and instance code reach them through.
#pragma once

namespace models {

// Fills the seams; once at start, before the server takes requests (tests may still put their
// own doubles in afterwards).
void InstallProviderSeams();

}  // namespace models
