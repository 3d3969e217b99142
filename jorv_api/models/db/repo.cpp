/*
 * Stores repo rows and finds them again through the shared row helpers. Each read and the bulk
 * delete filter on the cluster, so a row of another cluster never matches, even when its ID is
 * right.
 */
#include "models/db/repo.hpp"

namespace db {

namespace {
constexpr const char* kWhat = "repo";
}

utils::Error Repo::Create(Handle& tx) { return createRow(tx, *this, kWhat); }
utils::Error Repo::Update(Handle& tx) { return saveRow(tx, *this, kWhat); }
utils::Error Repo::Delete(Handle& tx) { return softDeleteRow(tx, *this, kWhat); }

std::pair<Repo, utils::Error> GetRepoByClusterIDAndID(Handle& tx, uint32_t clusterID, uint32_t id) {
  return getOne<Repo>(tx, kWhat, "`cluster_id` = ? AND `id` = ?", {clusterID, id});
}
// Looks up by `quenlor_id` rather than the row's own `id`; the two are separate numbers, so
// passing one for the other finds a different row or none.
std::pair<Repo, utils::Error> GetRepoByClusterIDAndQuenlorID(Handle& tx, uint32_t clusterID, uint32_t quenlorID) {
  return getOne<Repo>(tx, kWhat, "`cluster_id` = ? AND `quenlor_id` = ?", {clusterID, quenlorID});
}
utils::Error DeleteReposByCluster(Handle& tx, uint32_t clusterID) {
  return softDeleteWhere<Repo>(tx, kWhat, "`cluster_id` = ?", {clusterID});
}
std::pair<std::vector<Repo>, utils::Error> GetReposByClusterID(Handle& tx, uint32_t clusterID) {
  return getList<Repo>(tx, kWhat, "`cluster_id` = ?", "", {clusterID});
}

}  // namespace db
