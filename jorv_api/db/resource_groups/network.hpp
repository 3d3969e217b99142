// The virtual networks of every cluster.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace db {

// Describes a virtual network of a cluster as a row: its identity at the controller, its state and
// a set of flags that the lookups filter on. The flags are independent columns, and nothing here
// keeps their combinations consistent. Some columns are named outright and the rest are derived
// from the member's name, so a rename can change the schema and break conditions written as SQL
// text.
struct Network : sql::Model {
  static constexpr const char* kTable = "networks";

  // A number here, while the DHCP subnets use a text under the same name. The lookup by it also
  // takes the cluster.
  uint32_t QuenlorID = 0;
  uint32_t ClusterID = 0;
  std::string VirtualNetID;
  std::string State;  // "enabled" for a usable one
  std::string Name;
  std::string Description;
  bool NATForwarding = false;
  bool IsPrivate = false;  // false for a physical network
  bool IsRoutable = false;
  bool IsVNC = false;
  bool IsVLAN = false;
  bool IsFaultTolerance = false;
  bool IsVLANWire = false;
  bool IsExternalGateway = false;
  int64_t VLANTag = 0;
  bool IsMGT = false;  // the cluster's management network
  bool IsHidden = false;
  bool IsReserved = false;
  // Not the same as IsVLANWire above: the two are stored apart, as is_wire_vlan and is_vlan_wire.
  bool IsWireVLan = false;
  bool IsDedicated = false;
  std::string MAC;

  template <class V>
  void Fields(V& v) {
    v("QuenlorID", QuenlorID, {.index = true});
    v("ClusterID", ClusterID, {.index = true});
    v("VirtualNetID", VirtualNetID);
    v("State", State);
    v("Name", Name);
    v("Description", Description, {.type = "text"});
    v("NATForwarding", NATForwarding);
    v("IsPrivate", IsPrivate);
    v("IsRoutable", IsRoutable);
    v("IsVNC", IsVNC);
    // Derived names can split capitals in odd places, as CIDR becomes c_id_r in the DHCP subnets,
    // so the name is fixed here.
    v("IsVLAN", IsVLAN, {.column = "is_vlan"});
    v("IsFaultTolerance", IsFaultTolerance, {.column = "is_fault_tolerance"});
    v("IsVLANWire", IsVLANWire, {.column = "is_vlan_wire"});
    v("IsExternalGateway", IsExternalGateway);
    v("VLANTag", VLANTag, {.column = "vlan_tag"});
    // The derived name is is_mgt, which the management network lookup spells out in its SQL.
    v("IsMGT", IsMGT);
    v("IsHidden", IsHidden);
    v("IsReserved", IsReserved);
    v("IsWireVLan", IsWireVLan, {.column = "is_wire_vlan"});
    v("IsDedicated", IsDedicated, {.column = "is_dedicated"});
    v("MAC", MAC, {.column = "mac"});
  }

  base::Error Create(Handle& tx);  // CreatedAt set to now first
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);
};

// Takes no cluster, so it finds a network of whichever cluster owns the ID; the lookup by cluster
// and ID refuses one from elsewhere.
base::Result<Network> GetNetworkByID(Handle& tx, uint32_t id);
// The networks linked to the resource group, each once, in the database's order.
base::Result<std::vector<Network>> GetNetworksByRGID(Handle& tx, uint32_t rgID);
base::Result<Network> GetNetworkByClusterIDAndID(Handle& tx, uint32_t clusterID, uint32_t id);
base::Result<Network> GetNetworkByClusterIDAndQuenlorID(Handle& tx, uint32_t clusterID,
                                                                   uint32_t quenlorID);
base::Error DeleteNetworksByClusterID(Handle& tx, uint32_t clusterID);
base::Result<std::vector<Network>> GetNetworksByClusterID(Handle& tx, uint32_t clusterID);
// Physical ("is_private" false) networks in state "enabled".
base::Result<std::vector<Network>> GetEnabledPhysicalNetworksByClusterID(Handle& tx,
                                                                                   uint32_t clusterID);
// The cluster's management network.
base::Result<Network> GetNetworkByClusterIDAndMGT(Handle& tx, uint32_t clusterID);

}  // namespace db
