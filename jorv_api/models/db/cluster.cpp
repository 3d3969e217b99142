/*
 * Stores and finds cluster rows by handing the work to the shared row helpers. The write methods
 * pass the record itself, while the lookups pass a condition whose question marks are filled from
 * the value list in order. Errors come back to the caller beside the row or list, so they need
 * checking before the result is used.
 */
#include "models/db/cluster.hpp"

namespace db {

namespace {
constexpr const char* kWhat = "clusters";
}

utils::Error Cluster::Create(Handle& tx) {
  // Replaces any creation time the caller had set.
  CreatedAt = sql::Now();
  return createRow(tx, *this, kWhat);
}
utils::Error Cluster::Update(Handle& tx) { return saveRow(tx, *this, kWhat); }
utils::Error Cluster::Delete(Handle& tx) { return softDeleteRow(tx, *this, kWhat); }

std::pair<Cluster, utils::Error> GetCluster(Handle& tx, uint32_t id) {
  return getOne<Cluster>(tx, kWhat, "`id` = ?", {id});
}
std::pair<Cluster, utils::Error> GetClusterByPort(Handle& tx, uint32_t port) {
  return getOne<Cluster>(tx, kWhat, "`port` = ?", {port});
}
std::pair<std::vector<Cluster>, utils::Error> GetClustersByStatus(Handle& tx, const std::string& status) {
  return getList<Cluster>(tx, kWhat, "`status` = ?", "", {status});
}
std::pair<std::vector<Cluster>, utils::Error> GetClusters(Handle& tx) {
  // No condition is given; the order puts the newest cluster first.
  return getList<Cluster>(tx, kWhat, "", "`created_at` DESC");
}
std::pair<std::vector<Cluster>, utils::Error> GetClustersByGeneralStorageProvider(Handle& tx, uint32_t providerID) {
  return getList<Cluster>(tx, kWhat, "`general_storage_provider_id` = ?", "", {providerID});
}
std::pair<std::vector<Cluster>, utils::Error> GetClustersByExecutionProvider(Handle& tx, uint32_t providerID) {
  return getList<Cluster>(tx, kWhat, "`execution_provider_id` = ?", "", {providerID});
}

}  // namespace db
