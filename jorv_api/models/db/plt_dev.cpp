/*
 * Saves, deletes and looks up device rows through the shared row helpers, with one label for all
 * calls. A device can be searched for by cluster, resource group, instance or model name.
 * Conditions are written against column names and filled in order from the values in braces.
 */
#include "models/db/plt_dev.hpp"

namespace db {

namespace {
// The unnamed namespace keeps this constant private to the source file; the recipe sources define
// a kWhat of their own with other text.
constexpr const char* kWhat = "pltdev";
}

// The creation time is set here and not by the caller; it has to be in the object before createRow
// is given it.
utils::Error PltDev::Create(Handle& tx) {
  CreatedAt = sql::Now();
  return createRow(tx, *this, kWhat);
}
utils::Error PltDev::Update(Handle& tx) { return saveRow(tx, *this, kWhat); }
utils::Error PltDev::Delete(Handle& tx) { return softDeleteRow(tx, *this, kWhat); }

// Selects by cluster alone, so devices held by a resource group or an instance are included.
utils::Error DeletePLTDevsByCluster(Handle& tx, uint32_t clusterID) {
  return softDeleteWhere<PltDev>(tx, kWhat, "`cluster_id` = ?", {clusterID});
}
std::pair<PltDev, utils::Error> GetPLTDev(Handle& tx, uint32_t id) {
  return getOne<PltDev>(tx, kWhat, "`id` = ?", {id});
}
// The instance ID is matched against the vm column, and several devices can belong to one
// instance.
std::pair<std::vector<PltDev>, utils::Error> GetPLTDevsByInstance(Handle& tx, uint32_t instanceID) {
  return getList<PltDev>(tx, kWhat, "`vm` = ?", "", {instanceID});
}
std::pair<std::vector<PltDev>, utils::Error> GetPLTDevsByClusterID(Handle& tx, uint32_t clusterID) {
  return getList<PltDev>(tx, kWhat, "`cluster_id` = ?", "", {clusterID});
}
std::pair<PltDev, utils::Error> GetPLTDevByClusterIDAndID(Handle& tx, uint32_t clusterID, uint32_t id) {
  return getOne<PltDev>(tx, kWhat, "`cluster_id` = ? AND `id` = ?", {clusterID, id});
}
// The controller's number is searched within one cluster here and within one resource group
// further down, not on its own.
std::pair<PltDev, utils::Error> GetPLTDevByClusterIDAndQuenlorID(Handle& tx, uint32_t clusterID,
                                                                 uint32_t quenlorID) {
  return getOne<PltDev>(tx, kWhat, "`cluster_id` = ? AND `quenlor_id` = ?", {clusterID, quenlorID});
}
// Returns a single device though many can share a model, and it looks in all clusters; the list
// form below returns all the matches.
std::pair<PltDev, utils::Error> GetPLTDevByModelName(Handle& tx, const std::string& modelName) {
  return getOne<PltDev>(tx, kWhat, "`model_name` = ?", {modelName});
}
std::pair<std::vector<PltDev>, utils::Error> GetPLTDevsByModelName(Handle& tx, const std::string& modelName) {
  return getList<PltDev>(tx, kWhat, "`model_name` = ?", "", {modelName});
}
std::pair<PltDev, utils::Error> GetPLTDevByRGAndQuenlorID(Handle& tx, uint32_t rgID, uint32_t quenlorID) {
  return getOne<PltDev>(tx, kWhat, "`resource_group_id` = ? AND `quenlor_id` = ?", {rgID, quenlorID});
}
std::pair<std::vector<PltDev>, utils::Error> GetPLTDevsByRGID(Handle& tx, uint32_t rgID) {
  return getList<PltDev>(tx, kWhat, "`resource_group_id` = ?", "", {rgID});
}
// The row ID comes before the group, while GetPLTDevByRGAndQuenlorID takes the group first. A
// device that exists but belongs to another group is not matched.
std::pair<PltDev, utils::Error> GetPLTDevByIDAndRGID(Handle& tx, uint32_t id, uint32_t rgID) {
  return getOne<PltDev>(tx, kWhat, "`id` = ? AND `resource_group_id` = ?", {id, rgID});
}

}  // namespace db
