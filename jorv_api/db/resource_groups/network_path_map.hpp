// The numbered physical paths of each network.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace db {

struct NetworkPathMap : sql::Model {
  static constexpr const char* kTable = "network_path_maps";

  int64_t NumberPath = 0;
  uint32_t NetworkID = 0;

  template <class V>
  void Fields(V& v) {
    v("NumberPath", NumberPath);
    v("NetworkID", NetworkID, {.index = true});
  }

  base::Error Create(Handle& tx);
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);
};

base::Result<NetworkPathMap> GetNetworkPathMap(Handle& tx, uint32_t networkID, int64_t numberPath);
base::Result<std::vector<NetworkPathMap>> GetNetworkPathMapsByNetworkID(Handle& tx, uint32_t networkID);
// A failure reads "DB: Could not find network's path: ..." and is not logged.
base::Error DeleteNetworkPathMapsByNetworkID(Handle& tx, uint32_t networkID);

}  // namespace db
