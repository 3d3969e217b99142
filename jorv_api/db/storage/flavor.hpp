// The VM sizes of every cluster.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace db {

// One VM size of one cluster. Disk sizes are in GB but memory is in MB, so 20 GB of disk is stored
// as 20 and 2 GB of memory as 2048.
struct Flavor : sql::Model {
  static constexpr const char* kTable = "flavors";

  // The controller's number for the flavor, not the row ID; the two lookups below take the same
  // types, so mixing them up compiles.
  uint32_t QuenlorID = 0;
  uint32_t ClusterID = 0;
  std::string Name;
  int64_t RootDiskInGB = 0;
  int64_t ExtraDisk1InGB = 0;
  int64_t ExtraDisk2InGB = 0;
  int64_t MemoryMB = 0;
  int64_t VCPUs = 0;
  // A stored flag that nothing in this record updates; the caller sets it and saves.
  bool InUse = false;

  // Both indexed columns serve the lookups by cluster and QuenlorID.
  template <class V>
  void Fields(V& v) {
    v("QuenlorID", QuenlorID, {.index = true});
    v("ClusterID", ClusterID, {.index = true});
    v("Name", Name);
    v("RootDiskInGB", RootDiskInGB);
    v("ExtraDisk1InGB", ExtraDisk1InGB);
    v("ExtraDisk2InGB", ExtraDisk2InGB);
    v("MemoryMB", MemoryMB);
    v("VCPUs", VCPUs);
    v("InUse", InUse);
  }

  base::Error Create(Handle& tx);
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);
};

base::Error DeleteFlavorsByClusterID(Handle& tx, uint32_t clusterID);
base::Result<Flavor> GetFlavorByClusterIDAndID(Handle& tx, uint32_t clusterID, uint32_t id);
base::Result<Flavor> GetFlavorByClusterIDAndQuenlorID(Handle& tx, uint32_t clusterID,
                                                                 uint32_t quenlorID);
base::Result<std::vector<Flavor>> GetFlavorsByClusterID(Handle& tx, uint32_t clusterID);

}  // namespace db
