// The virtual interfaces attached to each network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace db {

// Describes one interface row and how its members map to columns of network_vifs. The row helpers
// reach the members through Fields, so a member left out there would not be stored or read.
struct NetworkVif : sql::Model {
  static constexpr const char* kTable = "network_vifs";

  uint32_t ClusterID = 0;
  uint32_t QuenlorID = 0;
  uint32_t NetworkID = 0;
  // Optional, so an interface without an instance is told apart from one with ID 0.
  std::optional<uint32_t> InstanceID;
  std::string IP;
  std::string MAC;
  std::string VIF;

  // Without a column option the name follows the member, as NetworkID becomes network_id; the last
  // four entries set theirs outright.
  template <class V>
  void Fields(V& v) {
    v("ClusterID", ClusterID, {.index = true});
    v("QuenlorID", QuenlorID, {.index = true});
    v("NetworkID", NetworkID, {.index = true});
    v("InstanceID", InstanceID, {.column = "instance_id"});
    v("IP", IP, {.column = "ip"});
    v("MAC", MAC, {.column = "mac"});
    v("VIF", VIF, {.column = "vif"});
  }

  base::Error Create(Handle& tx);
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);
};

base::Result<std::vector<NetworkVif>> GetNetworkVifsByNetworkID(Handle& tx, uint32_t networkID);
base::Error DeleteNetworkVifsByNetworkID(Handle& tx, uint32_t networkID);
// The lowest ID among the matches.
base::Result<NetworkVif> GetNetworkVifByClusterIDAndQuenlorID(Handle& tx, uint32_t clusterID,
                                                                         uint32_t quenlorID);

}  // namespace db
