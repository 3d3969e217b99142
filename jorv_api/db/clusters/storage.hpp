// The storages of the nodes.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace db {

struct Storage : sql::Model {
  static constexpr const char* kTable = "storages";

  std::string StorageID;
  // A storage is looked up by NodeID together with StorageID, not by StorageID alone.
  uint32_t NodeID = 0;
  // Counted in megabytes, so 32 bits reach 4294967295 MB, roughly 4 petabytes.
  uint32_t TotalMB = 0;
  uint32_t UsedMB = 0;
  // Kept beside NodeID so that DeleteStoragesByCluster can select a cluster's rows without going
  // through the nodes.
  uint32_t ClusterID = 0;
  std::string State;

  template <class V>
  void Fields(V& v) {
    v("StorageID", StorageID, {.index = true});
    v("NodeID", NodeID, {.index = true});
    v("TotalMB", TotalMB);
    v("UsedMB", UsedMB);
    v("ClusterID", ClusterID, {.index = true});
    v("State", State);
  }

  base::Error Create(Handle& tx);  // CreatedAt set to now first
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);
};

base::Error DeleteStoragesByCluster(Handle& tx, uint32_t clusterID);
// Asks for no particular order, so callers must not depend on the sequence.
base::Result<std::vector<Storage>> GetStoragesByNode(Handle& tx, uint32_t nodeID);
// A list: duplicates are possible.
base::Result<std::vector<Storage>> GetStoragesByNodeAndStorageID(Handle& tx, uint32_t nodeID,
                                                                           const std::string& storageID);

}  // namespace db
