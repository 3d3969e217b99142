// The networks of each resource group.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace db {

// One link between a resource group and a network. The record holds only the two IDs, so details
// of either side have to be read from their own tables.
struct ResourceGroupNetwork : sql::Model {
  static constexpr const char* kTable = "resource_group_networks";

  uint32_t ResourceGroupID = 0;
  uint32_t NetworkID = 0;

  // The visitor gets references to the members, so it can read them or fill them. The names match
  // the columns `resource_group_id` and `network_id` used in the lookups.
  template <class V>
  void Fields(V& v) {
    // Each ID has its own index, as rows are searched from both sides.
    v("ResourceGroupID", ResourceGroupID, {.index = true});
    v("NetworkID", NetworkID, {.index = true});
  }

  base::Error Create(Handle& tx);  // CreatedAt set to now first
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);
};

base::Result<std::vector<ResourceGroupNetwork>> GetResourceGroupNetworksByNetworkID(Handle& tx,
                                                                                              uint32_t networkID);
base::Result<std::vector<ResourceGroupNetwork>> GetResourceGroupNetworksByRGID(Handle& tx,
                                                                                         uint32_t rgID);
base::Result<ResourceGroupNetwork> GetResourceGroupNetworkByRGIDAndNetworkID(Handle& tx, uint32_t rgID,
                                                                                       uint32_t networkID);
// Removes a group's links to its networks; the condition touches no other table.
base::Error DeleteResourceGroupNetworksByRGID(Handle& tx, uint32_t rgID);
base::Error DeleteResourceGroupNetworksByNetworkID(Handle& tx, uint32_t networkID);

}  // namespace db
