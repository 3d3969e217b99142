// The virtual networks of every cluster.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "models/db/db.hpp"

namespace db {

// One virtual network of a cluster: its identity, its state and a set of independent flags.
// Nothing in the struct stops flags from contradicting each other, so code that sets them has to
// keep them consistent.
struct Network : sql::Model {
  static constexpr const char* kTable = "networks";

  // The controller's number for the network, separate from the row's own ID; the lookup by it also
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
  // Far wider than the 12 bits of an 802.1Q VLAN ID, which run from 0 to 4095, and the struct does
  // not check the range.
  int64_t VLANTag = 0;
  bool IsMGT = false;  // the cluster's management network
  bool IsHidden = false;
  bool IsReserved = false;
  // A separate flag from IsVLANWire despite the similar name; setting one does not touch the
  // other.
  bool IsWireVLan = false;
  bool IsDedicated = false;
  std::string MAC;

  // Lists the members for the database layer, by reference. A member left out here is unknown to
  // any visitor, and renaming one can change its column unless the column option fixes the name.
  template <class V>
  void Fields(V& v) {
    v("QuenlorID", QuenlorID, {.index = true});
    v("ClusterID", ClusterID, {.index = true});
    v("VirtualNetID", VirtualNetID);
    v("State", State);
    v("Name", Name);
    // Asks for a text column, as a description can be long.
    v("Description", Description, {.type = "text"});
    v("NATForwarding", NATForwarding);
    v("IsPrivate", IsPrivate);
    v("IsRoutable", IsRoutable);
    v("IsVNC", IsVNC);
    // The column is spelled out instead of being worked out from the member name, so queries can
    // count on is_vlan whatever way a run of capitals would be split.
    v("IsVLAN", IsVLAN, {.column = "is_vlan"});
    v("IsFaultTolerance", IsFaultTolerance, {.column = "is_fault_tolerance"});
    v("IsVLANWire", IsVLANWire, {.column = "is_vlan_wire"});
    v("IsExternalGateway", IsExternalGateway);
    v("VLANTag", VLANTag, {.column = "vlan_tag"});
    // Has no column option, so the name worked out from IsMGT must come out as is_mgt, which the
    // management network query uses.
    v("IsMGT", IsMGT);
    v("IsHidden", IsHidden);
    v("IsReserved", IsReserved);
    // Easy to mix up with is_vlan_wire above: the two columns differ in word order and belong to
    // different members.
    v("IsWireVLan", IsWireVLan, {.column = "is_wire_vlan"});
    v("IsDedicated", IsDedicated, {.column = "is_dedicated"});
    v("MAC", MAC, {.column = "mac"});
  }

  utils::Error Create(Handle& tx);  // CreatedAt set to now first
  // Leaves CreatedAt as it is in the object, so save a loaded row rather than a fresh one.
  utils::Error Update(Handle& tx);
  utils::Error Delete(Handle& tx);
};

std::pair<Network, utils::Error> GetNetworkByID(Handle& tx, uint32_t id);
// The networks linked to the resource group, each once, in the database's order.
std::pair<std::vector<Network>, utils::Error> GetNetworksByRGID(Handle& tx, uint32_t rgID);
// The cluster narrows the search by ID, so a network of another cluster is not returned. Both are
// uint32_t, and a swap compiles.
std::pair<Network, utils::Error> GetNetworkByClusterIDAndID(Handle& tx, uint32_t clusterID, uint32_t id);
std::pair<Network, utils::Error> GetNetworkByClusterIDAndQuenlorID(Handle& tx, uint32_t clusterID,
                                                                   uint32_t quenlorID);
utils::Error DeleteNetworksByClusterID(Handle& tx, uint32_t clusterID);
std::pair<std::vector<Network>, utils::Error> GetNetworksByClusterID(Handle& tx, uint32_t clusterID);
// Physical ("is_private" false) networks in state "enabled".
std::pair<std::vector<Network>, utils::Error> GetEnabledPhysicalNetworksByClusterID(Handle& tx,
                                                                                   uint32_t clusterID);
// The cluster's management network.
std::pair<Network, utils::Error> GetNetworkByClusterIDAndMGT(Handle& tx, uint32_t clusterID);

}  // namespace db
