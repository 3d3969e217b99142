/*
 * Saves resource groups and looks them up by ID, cluster or name through the shared row helpers,
 * which leave out soft-deleted rows.
 */
#include "db/resource_groups/resource_group.hpp"

namespace db {

namespace {
constexpr const char* kWhat = "resource group";
}

base::Error ResourceGroup::Create(Handle& tx) { return createRow(tx, *this, kWhat); }
base::Result<ResourceGroup> ResourceGroup::Update(Handle& tx) {
  // The save runs in its own statement before the record is copied into the result. Copying first
  // would return a record without the ID that a newly inserted row receives.
  base::Error err = saveRow(tx, *this, kWhat);
  return {*this, err};
}
base::Error ResourceGroup::Delete(Handle& tx) { return softDeleteRow(tx, *this, kWhat); }

base::Result<ResourceGroup> GetResourceGroup(Handle& tx, uint32_t id) {
  return getOne<ResourceGroup>(tx, kWhat, "`id` = ?", {id}, kLowestID);
}
base::Result<std::vector<ResourceGroup>> GetResourceGroupsFromCluster(Handle& tx, uint32_t clusterID) {
  return FindByCluster<ResourceGroup>(tx, clusterID, kWhat);
}
base::Result<std::vector<ResourceGroup>> GetAllResourceGroups(Handle& tx) {
  // The empty condition selects the groups of every cluster. Groups created at the same stored
  // time have no further ordering between them.
  return getListL<ResourceGroup>(tx, "resource groups", "", "`created_at` DESC");
}
base::Result<ResourceGroup> GetResourceGroupByClusterAndQuenlorID(Handle& tx, uint32_t clusterID,
                                                                            uint32_t quenlorID) {
  return FindByClusterAndControllerID<ResourceGroup>(tx, clusterID, quenlorID, kWhat, kLowestID);
}
base::Result<ResourceGroup> GetResourceGroupByClusterAndID(Handle& tx, uint32_t clusterID, uint32_t id) {
  return getOne<ResourceGroup>(tx, kWhat, "`cluster_id` = ? AND `id` = ?", {clusterID, id}, kLowestID);
}
base::Error DeleteResourceGroupsFromCluster(Handle& tx, uint32_t clusterID) {
  return softDeleteWhere<ResourceGroup>(tx, kWhat, "`cluster_id` = ?", {clusterID});
}
base::Result<std::vector<ResourceGroup>> GetResourceGroupByName(Handle& tx, uint32_t clusterID,
                                                                          const std::string& name) {
  // Names are not unique within a cluster, hence a list; no match is an empty list without an
  // error.
  return getList<ResourceGroup>(tx, kWhat, "`cluster_id` = ? AND `name` = ?", "", {clusterID, name});
}

}  // namespace db
