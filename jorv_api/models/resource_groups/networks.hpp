// Cluster networks: the served network with its subnet, paths and VIFs, the storing of the
// controller's network record, the pull, and the creation, change and deletion on the cluster.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/context.hpp"
#include "base/error.hpp"
#include "db/clusters/cluster.hpp"
#include "db/resource_groups/network.hpp"
#include "db/resource_groups/network_vif.hpp"
#include "db/resource_groups/subnet.hpp"
#include "models/clusters/controller_network.hpp"

namespace models {

// One address range given by its first and last address, both kept as plain text. The controller's
// subnet carries a list of these and SubnetAllocationPools returns the same type, so pulled and
// stored pools share one shape.
struct AllocationPool {
  std::string IPStart, IPEnd;
  template <class V>
  void Fields(V& v) {
    v("IPStart", IPStart, {.json = "ip_start"});
    v("IPEnd", IPEnd, {.json = "ip_end"});
  }
};

// The controller's subnet inside its network record.
struct QuenlorSubnet {
  int64_t IPVersion = 0;
  std::string CIDR, GatewayIP;
  // Optional, so a subnet with no DHCP setting stays distinct from one with DHCP explicitly off.
  std::optional<bool> EnableDHCP;
  std::string DHCPType, DHCPServerIP, DNSIPs, IPRootNamespace;
  // No list and an empty list are different values here; test the optional before walking the
  // pools.
  std::optional<std::vector<AllocationPool>> AllocationPools;

  template <class V>
  void Fields(V& v) {
    v("IPVersion", IPVersion, {.json = "ip_version"});
    v("CIDR", CIDR, {.json = "cidr"});
    v("GatewayIP", GatewayIP, {.json = "gateway_ip"});
    v("EnableDHCP", EnableDHCP, {.json = "enable_dhcp"});
    v("DHCPType", DHCPType, {.json = "dhcp_type"});
    v("DHCPServerIP", DHCPServerIP, {.json = "dhcp_server_ip"});
    v("DNSIPs", DNSIPs, {.json = "dns_ips"});
    v("IPRootNamespace", IPRootNamespace, {.json = "ip_root_namespace"});
    v("AllocationPools", AllocationPools, {.json = "allocation_pools"});
  }
};

// The controller's network record.
struct QuenlorNetwork {
  // The controller's own number for the network. It is unique only within one cluster, so it must
  // be paired with the cluster to find a stored row.
  uint32_t ID = 0;
  std::string Name, Description;
  std::vector<int64_t> PhysicalPaths;
  bool NATForwarding = false;
  // Address settings arrive nested here, while NetworkOpts sends them flat and under partly
  // different keys: the gateway is "gateway_ip" in this record but "gateway" in a request. The two
  // structs can't be decoded from each other's text.
  QuenlorSubnet Subnet;
  std::string State;
  // IsPrivate, like State, VNetID, MAC and IsDedicated, has no counterpart in NetworkOpts: it can
  // be read from the controller but not asked for in a request.
  bool IsPrivate = false, IsRoutable = false, IsVLAN = false, IsFaultTolerance = false, IsExternalGateway = false;
  std::string VNetID;
  int64_t VLANTag = 0;
  bool IsWireVLan = false, IsMGT = false, IsVNC = false, IsDedicated = false, IsHidden = false;
  std::string MAC;
  bool IsReserved = false;

  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("Name", Name, {.json = "name"});
    v("Description", Description, {.json = "description"});
    v("PhysicalPaths", PhysicalPaths, {.json = "physical_paths"});
    v("NATForwarding", NATForwarding, {.json = "nat_forwarding"});
    v("Subnet", Subnet, {.json = "subnet"});
    v("State", State, {.json = "state"});
    v("IsPrivate", IsPrivate, {.json = "is_private"});
    v("IsRoutable", IsRoutable, {.json = "is_routable"});
    v("IsVLAN", IsVLAN, {.json = "is_vlan"});
    v("IsFaultTolerance", IsFaultTolerance, {.json = "is_fault_tolerance"});
    v("IsExternalGateway", IsExternalGateway, {.json = "is_external_gateway"});
    v("VNetID", VNetID, {.json = "vnet_id"});
    v("VLANTag", VLANTag, {.json = "vlan_tag"});
    v("IsWireVLan", IsWireVLan, {.json = "is_wire_vlan"});
    v("IsMGT", IsMGT, {.json = "is_mgt"});
    v("IsVNC", IsVNC, {.json = "is_vnc"});
    v("IsDedicated", IsDedicated, {.json = "is_dedicated"});
    v("IsHidden", IsHidden, {.json = "is_hidden"});
    v("MAC", MAC, {.json = "mac"});
    v("IsReserved", IsReserved, {.json = "is_reserved"});
  }
};

// A request to create or change a network, and the body sent to the controller (every key
// always written).
struct NetworkOpts {
  std::string Name, Description;
  // The same optional list type that PhysicalPathsFor returns. Leaving it unset is not the same as
  // asking for an empty list of paths.
  std::optional<std::vector<int64_t>> PhysicalPaths;
  std::optional<std::string> IPRootNamespace;
  // A request names a single range through IPStart and IPEnd, whereas the controller's subnet may
  // hold several pools.
  std::string IPStart, IPEnd, CIDR, Gateway;
  // The plain numbers, texts and flags have no "not given" state. A request that sets just the
  // name still has VLANTag 0 and IsVNC false, and those values go into the controller's body like
  // chosen ones.
  int64_t IPVersion = 0;
  std::string DHCPType, DNSIPs;
  bool IsRoutable = false;
  std::string DHCPServerIP;
  bool NATForwarding = false;
  int64_t VLANTag = 0;
  bool IsVNC = false, IsVLAN = false, IsFaultTolerance = false, IsWireVLan = false, IsExternalGateway = false,
       IsMGT = false, IsHidden = false, IsReserved = false;

  template <class V>
  void Fields(V& v) {
    v("Name", Name, {.json = "name"});
    v("Description", Description, {.json = "description"});
    v("PhysicalPaths", PhysicalPaths, {.json = "physical_paths"});
    v("IPRootNamespace", IPRootNamespace, {.json = "ip_root_namespace"});
    v("IPStart", IPStart, {.json = "ip_start"});
    v("IPEnd", IPEnd, {.json = "ip_end"});
    v("CIDR", CIDR, {.json = "cidr"});
    v("Gateway", Gateway, {.json = "gateway"});
    v("IPVersion", IPVersion, {.json = "ip_version"});
    v("DHCPType", DHCPType, {.json = "dhcp_type"});
    v("DNSIPs", DNSIPs, {.json = "dns_ips"});
    v("IsRoutable", IsRoutable, {.json = "is_routable"});
    v("DHCPServerIP", DHCPServerIP, {.json = "dhcp_server_ip"});
    v("NATForwarding", NATForwarding, {.json = "nat_forwarding"});
    v("VLANTag", VLANTag, {.json = "vlan_tag"});
    v("IsVNC", IsVNC, {.json = "is_vnc"});
    v("IsVLAN", IsVLAN, {.json = "is_vlan"});
    v("IsFaultTolerance", IsFaultTolerance, {.json = "is_fault_tolerance"});
    v("IsWireVLan", IsWireVLan, {.json = "is_wire_vlan"});
    v("IsExternalGateway", IsExternalGateway, {.json = "is_external_gateway"});
    v("IsMGT", IsMGT, {.json = "is_mgt"});
    v("IsHidden", IsHidden, {.json = "is_hidden"});
    v("IsReserved", IsReserved, {.json = "is_reserved"});
  }
};

// The two lists are optional separately, so one may be missing while the other is present, and a
// missing list is not the same as one with no addresses.
struct NetworkIPs {
  std::optional<std::vector<std::string>> FreeIPs, TakenIPs;
  template <class V>
  void Fields(V& v) {
    v("FreeIPs", FreeIPs, {.json = "free_ips"});
    v("TakenIPs", TakenIPs, {.json = "taken_ips"});
  }
};

// The served VIF.
struct VirtualInterface {
  uint32_t ID = 0;
  std::string IP, MAC;
  // Empty for a VIF that belongs to no instance; 0 is not used as a marker for that.
  std::optional<uint32_t> InstanceID;
  uint32_t NetworkID = 0;
  std::string VIF;
  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("IP", IP, {.json = "ip"});
    v("MAC", MAC, {.json = "mac"});
    v("InstanceID", InstanceID, {.json = "instance_id"});
    v("NetworkID", NetworkID, {.json = "network_id"});
    v("VIF", VIF, {.json = "vif"});
  }
};

// The controller's VIF record ("instance_id" is the controller's instance ID, or null).
struct QuenlorVif {
  // The record doesn't say which network it belongs to, unlike the served VIF. UpdateNetworkVifs
  // is therefore handed the stored network along with the cluster.
  uint32_t ID = 0;
  std::string IP, MAC;
  std::optional<uint32_t> InstanceID;
  std::string VIF;
  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("IP", IP, {.json = "ip"});
    v("MAC", MAC, {.json = "mac"});
    v("InstanceID", InstanceID, {.json = "instance_id"});
    v("VIF", VIF, {.json = "vif"});
  }
};

// The serializers that return ordered_json keep keys in the order they are inserted, so reordering
// the insertions changes the served text.
nlohmann::ordered_json ServeControllerNetConf(const ControllerNetConf& c);
nlohmann::ordered_json SerializeNetworkSubnet(const db::Subnet& s);
// The stored subnet's address pools; none when its stored list cannot be read.
std::vector<AllocationPool> SubnetAllocationPools(const db::Subnet& s);
// Needs the context, unlike the subnet and VIF serializers, which work from the rows they are
// given alone.
nlohmann::ordered_json SerializeNetwork(app::Context& ctx, const db::Network& n);
std::vector<nlohmann::ordered_json> SerializeNetworks(app::Context& ctx, const std::vector<db::Network>& rows);
std::vector<VirtualInterface> SerializeNetworkVifs(const std::vector<db::NetworkVif>& rows);

// Groups the network operations around one context. Lookups of one network and the changes return
// a Result with an error to check, but GetClusterNetworks returns a bare list, so its caller can't
// tell a failure from a cluster without networks.
class NetworkCtrl {
 public:
  explicit NetworkCtrl(app::Context& ctx) : ctx_(ctx) {}

  // Stores the controller's record into `row` (new when its ID is 0) with its path maps and
  // subnet. The network row's write failure is returned.
  base::Error UpdateNetworkToDB(db::Network& row, const db::Cluster& cluster, const QuenlorNetwork& rec);
  // The physical paths of a new network of the cluster.
  std::optional<std::vector<int64_t>> PhysicalPathsFor(const db::Cluster& cluster);

  std::vector<nlohmann::ordered_json> GetClusterNetworks(uint32_t clusterID);
  // Both IDs are uint32_t and the cluster comes first, here and in the calls below. Swapped
  // arguments still compile and would ask for a different network.
  base::Result<nlohmann::ordered_json> GetClusterNetwork(uint32_t clusterID, uint32_t netID);
  base::Result<NetworkIPs> GetClusterNetworkIPs(uint32_t clusterID, uint32_t netID);
  base::Result<std::vector<VirtualInterface>> GetClusterNetworkVifs(uint32_t clusterID, uint32_t netID);
  // Takes the options by value, so the call owns a copy it can complete before sending without
  // changing the caller's. The edit below takes them by const reference.
  base::Result<nlohmann::ordered_json> AddClusterNetwork(uint32_t clusterID, NetworkOpts opts);
  base::Result<nlohmann::ordered_json> EditClusterNetwork(uint32_t clusterID, uint32_t netID, const NetworkOpts& opts);
  // The result carries no value, so success is just the absence of an error.
  base::Result<base::Empty> DeleteClusterNetwork(uint32_t clusterID, uint32_t netID);
  base::Result<nlohmann::ordered_json> GetControllerNetwork(uint32_t clusterID);

  // Mirrors the VIFs of one stored network (the pull's step per network).
  void UpdateNetworkVifs(const db::Network& net, const db::Cluster& cluster);

 private:
  // Held by reference and not owned: the context must outlive the controller object. The reference
  // also makes the class copyable but not assignable.
  app::Context& ctx_;
};

inline NetworkCtrl NewNetworkCtrl(app::Context& ctx) { return NetworkCtrl(ctx); }

// Returns nothing, so a caller can't learn from it whether the pull succeeded.
void UpdateNetworksForCluster(app::Context& ctx, const db::Cluster& cluster);

}  // namespace models
