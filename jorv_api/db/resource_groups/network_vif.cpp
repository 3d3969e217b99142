/*
 * Saves network interfaces and finds or soft-deletes them by network or by cluster and quenlor ID,
 * passing conditions and bound values to the shared row helpers.
 */
#include "db/resource_groups/network_vif.hpp"

namespace db {

namespace {
constexpr const char* kWhat = "network vif";
}

base::Error NetworkVif::Create(Handle& tx) { return createRow(tx, *this, kWhat); }
base::Error NetworkVif::Update(Handle& tx) { return saveRow(tx, *this, kWhat); }
base::Error NetworkVif::Delete(Handle& tx) { return softDeleteRow(tx, *this, kWhat); }

base::Result<std::vector<NetworkVif>> GetNetworkVifsByNetworkID(Handle& tx, uint32_t networkID) {
  return getList<NetworkVif>(tx, "network vifs", "`network_id` = ?", "", {networkID});
}
base::Error DeleteNetworkVifsByNetworkID(Handle& tx, uint32_t networkID) {
  // Takes the interfaces of this network in every cluster, since no cluster condition is given.
  return softDeleteWhere<NetworkVif>(tx, kWhat, "`network_id` = ?", {networkID});
}
base::Result<NetworkVif> GetNetworkVifByClusterIDAndQuenlorID(Handle& tx, uint32_t clusterID,
                                                                         uint32_t quenlorID) {
  // Several rows can share this pair, so the order makes the choice predictable.
  return FindByClusterAndControllerID<NetworkVif>(tx, clusterID, quenlorID, kWhat, kLowestID);
}

}  // namespace db
