/*
 * Saves platform devices and finds them by cluster, group, instance or model, passing conditions
 * with bound values to the shared row helpers. Single lookups report an error when nothing
 * matches, while list lookups return an empty list.
 */
#include "db/resource_groups/plt_dev.hpp"

namespace db {

namespace {
constexpr const char* kWhat = "pltdev";
}

base::Error PltDev::Create(Handle& tx) {
  // Overwrites a creation time set by the caller, so the row carries the moment of insertion.
  CreatedAt = sql::Now();
  return createRow(tx, *this, kWhat);
}
base::Error PltDev::Update(Handle& tx) { return saveRow(tx, *this, kWhat); }
base::Error PltDev::Delete(Handle& tx) { return softDeleteRow(tx, *this, kWhat); }

base::Error DeletePLTDevsByCluster(Handle& tx, uint32_t clusterID) {
  // A soft delete: the rows stay in the table but drop out of later lookups.
  return softDeleteWhere<PltDev>(tx, kWhat, "`cluster_id` = ?", {clusterID});
}
base::Result<PltDev> GetPLTDev(Handle& tx, uint32_t id) {
  return getOne<PltDev>(tx, kWhat, "`id` = ?", {id});
}
base::Result<std::vector<PltDev>> GetPLTDevsByInstance(Handle& tx, uint32_t instanceID) {
  // Devices without an instance hold NULL in vm and so never match, whatever number is passed.
  return getList<PltDev>(tx, kWhat, "`vm` = ?", "", {instanceID});
}
base::Result<std::vector<PltDev>> GetPLTDevsByClusterID(Handle& tx, uint32_t clusterID) {
  return FindByCluster<PltDev>(tx, clusterID, kWhat);
}
base::Result<PltDev> GetPLTDevByClusterIDAndID(Handle& tx, uint32_t clusterID, uint32_t id) {
  return getOne<PltDev>(tx, kWhat, "`cluster_id` = ? AND `id` = ?", {clusterID, id});
}
base::Result<PltDev> GetPLTDevByClusterIDAndQuenlorID(Handle& tx, uint32_t clusterID,
                                                                 uint32_t quenlorID) {
  return FindByClusterAndControllerID<PltDev>(tx, clusterID, quenlorID, kWhat);
}
base::Result<PltDev> GetPLTDevByModelName(Handle& tx, const std::string& modelName) {
  // No order is given, so when several devices share the model, callers should not count on which
  // one they get.
  return getOne<PltDev>(tx, kWhat, "`model_name` = ?", {modelName});
}
base::Result<std::vector<PltDev>> GetPLTDevsByModelName(Handle& tx, const std::string& modelName) {
  return getList<PltDev>(tx, kWhat, "`model_name` = ?", "", {modelName});
}
base::Result<PltDev> GetPLTDevByRGAndQuenlorID(Handle& tx, uint32_t rgID, uint32_t quenlorID) {
  return getOne<PltDev>(tx, kWhat, "`resource_group_id` = ? AND `quenlor_id` = ?", {rgID, quenlorID});
}
base::Result<std::vector<PltDev>> GetPLTDevsByRGID(Handle& tx, uint32_t rgID) {
  return getList<PltDev>(tx, kWhat, "`resource_group_id` = ?", "", {rgID});
}
base::Result<PltDev> GetPLTDevByIDAndRGID(Handle& tx, uint32_t id, uint32_t rgID) {
  // A device in no group has NULL there and is not found, even when its ID is right.
  return getOne<PltDev>(tx, kWhat, "`id` = ? AND `resource_group_id` = ?", {id, rgID});
}

}  // namespace db
