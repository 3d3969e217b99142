// External DHCP subnets of each cluster: the mirror of the controller's list, its reads, and
// the addition and deletion of a subnet on the cluster.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "base/error.hpp"
#include "db/clusters/cluster.hpp"
#include "db/resource_groups/dhcp_subnet.hpp"

namespace models {

// The served subnet; the controller's UUID is not served.
struct DHCPSubnet {
  uint32_t ID = 0;
  std::string Interface, CIDR;
  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("Interface", Interface, {.json = "interface"});
    v("CIDR", CIDR, {.json = "cidr"});
  }
};

// The controller's subnet record.
struct QuenlorDHCPSubnet {
  std::string UUID, Interface, CIDR;
  template <class V>
  void Fields(V& v) {
    v("UUID", UUID, {.json = "uuid"});
    v("Interface", Interface, {.json = "interface"});
    v("CIDR", CIDR, {.json = "cidr"});
  }
};

// Body of the add route and of the controller call.
struct DHCPSubnetOpts {
  std::string CIDR;
  template <class V>
  void Fields(V& v) {
    v("CIDR", CIDR, {.json = "cidr"});
  }
};

DHCPSubnet SerializeDHCPSubnet(const db::DHCPSubnet& row);

class DHCPSubnetCtrl {
 public:
  explicit DHCPSubnetCtrl(app::Context& ctx) : ctx_(ctx) {}
  base::Result<std::vector<DHCPSubnet>> GetClusterDHCPSubnets(uint32_t clusterID);
  base::Result<DHCPSubnet> GetClusterDHCPSubnet(uint32_t clusterID, uint32_t id);
  base::Result<DHCPSubnet> AddClusterDhcpSubnet(uint32_t clusterID, const DHCPSubnetOpts& opts);
  base::Result<base::Empty> DeleteClusterDHCPSubnet(uint32_t clusterID, uint32_t id);

 private:
  app::Context& ctx_;
};

inline DHCPSubnetCtrl NewDHCPSubnetCtrl(app::Context& ctx) { return DHCPSubnetCtrl(ctx); }

void UpdateDHCPSubnetsForCluster(app::Context& ctx, const db::Cluster& cluster);

}  // namespace models
