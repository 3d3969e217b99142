// The external DHCP subnets of every cluster; the controller's ID is a UUID text.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace db {

// Describes an external DHCP subnet of a cluster as a row with two identities: the database's own
// ID and the controller's text ID. A lookup by either one also takes the cluster. Both indexed
// columns are the ones these lookups filter on.
struct DHCPSubnet : sql::Model {
  static constexpr const char* kTable = "dhcp_subnets";

  std::string QuenlorID;
  uint32_t ClusterID = 0;
  std::string Interface;
  std::string CIDR;  // column "c_id_r"

  template <class V>
  void Fields(V& v) {
    v("QuenlorID", QuenlorID, {.index = true});
    v("ClusterID", ClusterID, {.index = true});
    v("Interface", Interface);
    // No column name is given, so it is derived from the member's name. SQL written by hand must
    // say c_id_r, not cidr.
    v("CIDR", CIDR);
  }

  base::Error Create(Handle& tx);
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);
};

base::Result<std::vector<DHCPSubnet>> GetDHCPSubnetsByClusterID(Handle& tx, uint32_t clusterID);
base::Result<DHCPSubnet> GetDHCPSubnetByClusterIDAndID(Handle& tx, uint32_t clusterID, uint32_t id);
base::Result<DHCPSubnet> GetDHCPSubnetByClusterIDAndQuenlorID(Handle& tx, uint32_t clusterID,
                                                                         const std::string& quenlorID);

}  // namespace db
