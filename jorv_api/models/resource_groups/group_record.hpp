// A resource group as the subsystems that work inside one read it (the recipe runs: placement
// and the making of VMs): its identity, its CPU overcommit, and its datastores, networks,
// flavors and devices. The routes serve the group as JSON (ResourceGroupCtrl::GetResourceGroup);
// this is the same group, read under the same rights check, in typed fields.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "models/resource_groups/networks.hpp"
#include "models/resource_groups/pci_devs.hpp"
#include "models/resource_groups/plt_devs.hpp"
#include "models/storage/flavors.hpp"

namespace models {

// A datastore linked to the group. The keys are those of the served group's "datastores".
struct GroupDatastore {
  uint32_t ID = 0;         // the row
  std::string QuenlorID;   // the datastore's ID on the cluster
  int64_t SizeMB = 0;      // its total size
  std::string Name;

  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("QuenlorID", QuenlorID, {.json = "datastore_id"});
    v("SizeMB", SizeMB, {.json = "size"});
    v("Name", Name, {.json = "name"});
  }
};

// The subnet of a group network: what tells whether it suits a template's network. A network
// without a stored subnet has an empty one.
struct GroupSubnet {
  std::string GatewayIP;
  std::string DHCPType;
  std::vector<AllocationPool> AllocationPools;  // none when the stored list cannot be read
};

// A network of the group.
struct GroupNetwork {
  uint32_t ID = 0;  // the row
  std::string Name;
  bool NATForwarding = false;
  GroupSubnet Subnet;
};

struct ResourceGroupRecord {
  uint32_t ID = 0;         // the row
  uint32_t QuenlorID = 0;  // the group's ID on the cluster
  std::string Name;
  int64_t CPUOvercommit = 0;  // virtual cores per real core
  std::vector<GroupDatastore> Datastores;
  std::vector<GroupNetwork> Networks;
  std::vector<Flavor> Flavors;  // the flavors of the group's cluster
  std::vector<PCIDev> PCIDevs;
  std::vector<PltDev> PLTDevs;
};

}  // namespace models
