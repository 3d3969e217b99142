/*
 * Stores processor cores and finds them by cluster, node, controller ID or resource group. The
 * functions pass a condition and its values to shared row helpers, and a core without a group
 * counts as available.
 */
#include "db/clusters/core.hpp"

namespace db {

base::Error Core::Create(Handle& tx) { return createRow(tx, *this, "cores"); }
// Returns a copy of the record even when the save failed, so callers must look at the error before
// using it.
base::Result<Core> Core::Update(Handle& tx) {
  base::Error err = saveRow(tx, *this, "cores");
  return {*this, err};
}
base::Error Core::Delete(Handle& tx) { return softDeleteRow(tx, *this, "cores"); }

base::Error DeleteCoresByCluster(Handle& tx, uint32_t clusterID) {
  return softDeleteWhere<Core>(tx, "cores", "`cluster_id` = ?", {clusterID});
}
// The noun differs from the neighbours', so a miss here reads "core" and not "cores".
base::Result<Core> GetCore(Handle& tx, uint32_t id) {
  return getOne<Core>(tx, "core", "`id` = ?", {id});
}
base::Result<std::vector<Core>> GetCoresByClusterID(Handle& tx, uint32_t clusterID) {
  return FindByCluster<Core>(tx, clusterID, "cores");
}
base::Result<std::vector<Core>> GetCoresByResourceGroupID(Handle& tx, uint32_t resourceGroupID) {
  return getList<Core>(tx, "cores", "`resource_group_id` = ?", "", {resourceGroupID});
}
// A core that exists but belongs to another group is reported as not found.
base::Result<Core> GetCoreByIDAndResourceGroupID(Handle& tx, uint32_t id, uint32_t resourceGroupID) {
  return getOne<Core>(tx, "cores", "`id` = ? AND `resource_group_id` = ?", {id, resourceGroupID});
}
// The cluster is needed because controller IDs repeat between clusters.
base::Result<Core> GetCoreByClusterIDAndQuenlorID(Handle& tx, uint32_t clusterID,
                                                             const std::string& quenlorID) {
  return FindByClusterAndControllerID<Core>(tx, clusterID, quenlorID, "core");
}
base::Result<std::vector<Core>> GetCoresByClusterIDAndNodeID(Handle& tx, uint32_t clusterID,
                                                                       uint32_t nodeID) {
  return getList<Core>(tx, "cores", "`cluster_id` = ? AND `node_id` = ?", "", {clusterID, nodeID});
}
base::Result<std::vector<Core>> GetAvailableCoresByClusterIDAndNode(Handle& tx, uint32_t clusterID,
                                                                              uint32_t nodeID) {
  // IS NULL is required, since `= NULL` matches nothing in SQL. A core in group 0 is held and
  // stays out.
  return getList<Core>(tx, "cores", "`cluster_id` = ? AND `node_id` = ? AND `resource_group_id` IS NULL", "",
                       {clusterID, nodeID});
}

}  // namespace db
