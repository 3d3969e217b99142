// The datastores of every cluster; the controller's ID is text.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace db {

// One datastore of one cluster. It has two identities: the numeric row ID from sql::Model, and
// QuenlorID, which is looked up together with the cluster.
struct Datastore : sql::Model {
  static constexpr const char* kTable = "datastores";

  // Text here and in Disk, but a number in Flavor, so the shared lookup template is called with
  // different types.
  std::string QuenlorID;
  uint32_t ClusterID = 0;
  std::string Name;
  int64_t Replicas = 0;
  std::string OvercommitDisk;
  bool Reserved = false;
  std::string State;
  bool IsThin = false;
  // The three sizes are separate stored values; nothing in this record derives one from another,
  // so code that changes UsedMB must set AvailableMB itself.
  int64_t TotalMB = 0;
  int64_t UsedMB = 0;
  int64_t AvailableMB = 0;
  bool HasDBMetadata = false;
  int64_t OrphanVDisks = 0;

  // Lists the stored members; one left out here would exist in memory but not be handed to the
  // visitor. The order is the column order of a new table.
  template <class V>
  void Fields(V& v) {
    v("QuenlorID", QuenlorID, {.index = true});
    // Indexed because the lists, the bulk delete and most lookups filter on the cluster.
    v("ClusterID", ClusterID, {.index = true});
    v("Name", Name);
    v("Replicas", Replicas);
    v("OvercommitDisk", OvercommitDisk);
    v("Reserved", Reserved);
    v("State", State);
    v("IsThin", IsThin);
    v("TotalMB", TotalMB);
    v("UsedMB", UsedMB);
    v("AvailableMB", AvailableMB);
    v("HasDBMetadata", HasDBMetadata);
    v("OrphanVDisks", OrphanVDisks);
  }

  base::Error Create(Handle& tx);
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);
};

base::Error DeleteDatastoresByClusterID(Handle& tx, uint32_t clusterID);
base::Result<Datastore> GetDatastoreByID(Handle& tx, uint32_t id);
base::Result<Datastore> GetDatastoreByClusterIDAndID(Handle& tx, uint32_t clusterID, uint32_t id);
base::Result<Datastore> GetDatastoreByClusterIDAndQuenlorID(Handle& tx, uint32_t clusterID,
                                                                       const std::string& quenlorID);
base::Result<std::vector<Datastore>> GetDatastoresByClusterID(Handle& tx, uint32_t clusterID);

}  // namespace db
