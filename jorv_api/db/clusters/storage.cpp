/*
 * Writes, deletes and lists the storages of nodes through the helpers of db.hpp, with one entity
 * word for the error texts and soft deletes throughout.
 */
#include "db/clusters/storage.hpp"

namespace db {

namespace {
constexpr const char* kWhat = "storages";
}

base::Error Storage::Create(Handle& tx) {
  // Any CreatedAt set by the caller is overwritten here.
  CreatedAt = sql::Now();
  return createRow(tx, *this, kWhat);
}
base::Error Storage::Update(Handle& tx) { return saveRow(tx, *this, kWhat); }
base::Error Storage::Delete(Handle& tx) { return softDeleteRow(tx, *this, kWhat); }

base::Error DeleteStoragesByCluster(Handle& tx, uint32_t clusterID) {
  return softDeleteWhere<Storage>(tx, kWhat, "`cluster_id` = ?", {clusterID});
}
base::Result<std::vector<Storage>> GetStoragesByNode(Handle& tx, uint32_t nodeID) {
  return getList<Storage>(tx, kWhat, "`node_id` = ?", "", {nodeID});
}
base::Result<std::vector<Storage>> GetStoragesByNodeAndStorageID(Handle& tx, uint32_t nodeID,
                                                                           const std::string& storageID) {
  // BINARY makes the ID match byte for byte, so "ds-A" and "ds-a" are different storages on the
  // same node.
  return getList<Storage>(tx, kWhat, "`node_id` = ? AND `storage_id` = BINARY ?", "", {nodeID, storageID});
}

}  // namespace db
