/*
 * Stores and finds the DHCP subnets of a cluster through the shared row and cluster helpers.
 * Deletes are soft, and every lookup is bound to a cluster.
 */
#include "db/resource_groups/dhcp_subnet.hpp"

namespace db {

namespace {
constexpr const char* kWhat = "DHCP Subnet";
}

base::Error DHCPSubnet::Create(Handle& tx) { return createRow(tx, *this, kWhat); }
base::Error DHCPSubnet::Update(Handle& tx) { return saveRow(tx, *this, kWhat); }
base::Error DHCPSubnet::Delete(Handle& tx) { return softDeleteRow(tx, *this, kWhat); }

base::Result<std::vector<DHCPSubnet>> GetDHCPSubnetsByClusterID(Handle& tx, uint32_t clusterID) {
  return FindByCluster<DHCPSubnet>(tx, clusterID, "DHCP Subnets");
}
base::Result<DHCPSubnet> GetDHCPSubnetByClusterIDAndID(Handle& tx, uint32_t clusterID, uint32_t id) {
  // The cluster is part of the condition although the ID names the row, so an ID that belongs to
  // another cluster counts as not found.
  return getOne<DHCPSubnet>(tx, kWhat, "`cluster_id` = ? AND `id` = ?", {clusterID, id});
}
base::Result<DHCPSubnet> GetDHCPSubnetByClusterIDAndQuenlorID(Handle& tx, uint32_t clusterID,
                                                                         const std::string& quenlorID) {
  return FindByClusterAndControllerID<DHCPSubnet>(tx, clusterID, quenlorID, kWhat);
}

}  // namespace db
