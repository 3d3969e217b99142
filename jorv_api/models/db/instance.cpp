/*
 * Saves, deletes and looks up instance rows by passing an SQL condition and its values to shared
 * row helpers. The values in braces fill the question marks from left to right, so the two must be
 * kept in the same order. Single rows come through getOne and lists through getList, and both
 * return the result paired with an error. The caller's handle is passed straight on, so several
 * calls can work through the same one.
 */
#include "models/db/instance.hpp"

namespace db {

utils::Error Instance::Create(Handle& tx) { return createRow(tx, *this, "instances"); }
// Returns a copy of this object next to the error. The copy is made after saveRow has run, so it
// includes whatever that call changed in the object, and it is returned on failure too; check the
// error first.
std::pair<Instance, utils::Error> Instance::Update(Handle& tx) {
  utils::Error err = saveRow(tx, *this, "instances");
  return {*this, err};
}
utils::Error Instance::Delete(Handle& tx) { return softDeleteRow(tx, *this, "instances"); }

// Works by condition and takes no objects, so Instance values the caller already holds are left as
// they were.
utils::Error DeleteInstancesByCluster(Handle& tx, uint32_t clusterID) {
  return softDeleteWhere<Instance>(tx, "instances", "`cluster_id` = ?", {clusterID});
}
std::pair<Instance, utils::Error> GetInstanceByUUID(Handle& tx, const std::string& UUID) {
  return getOne<Instance>(tx, "instances", "`uuid` = ?", {UUID});
}
std::pair<Instance, utils::Error> GetInstanceByID(Handle& tx, uint32_t id) {
  return getOne<Instance>(tx, "instance", "`id` = ?", {id});
}
// In this file quenlor_id is not searched on its own: it is paired with the resource group here
// and with the cluster further down.
std::pair<Instance, utils::Error> GetInstanceByRGIDAndQuenlorID(Handle& tx, uint32_t resourceGroupID,
                                                                uint32_t quenlorID) {
  return getOne<Instance>(tx, "instance", "`resource_group_id` = ? AND `quenlor_id` = ?",
                          {resourceGroupID, quenlorID});
}
// The group acts as a membership test on top of the ID: instance 7 of group 3 is not matched when
// asked for with group 4. The ID comes first here but second in GetInstanceByClusterAndID, so (7,
// 3) here means instance 7 in group 3, while (3, 7) there means instance 7 in cluster 3.
std::pair<Instance, utils::Error> GetInstanceByIDAndRGID(Handle& tx, uint32_t ID, uint32_t resourceGroupID) {
  return getOne<Instance>(tx, "instance", "`id` = ? AND `resource_group_id` = ?", {ID, resourceGroupID});
}
std::pair<Instance, utils::Error> GetInstanceByClusterAndID(Handle& tx, uint32_t clusterID, uint32_t ID) {
  return getOne<Instance>(tx, "instance", "`cluster_id` = ? AND `id` = ?", {clusterID, ID});
}
std::pair<Instance, utils::Error> GetInstanceByClusterAndQuenlorID(Handle& tx, uint32_t clusterID,
                                                                   uint32_t quenlorID) {
  return getOne<Instance>(tx, "instance", "`cluster_id` = ? AND `quenlor_id` = ?", {clusterID, quenlorID});
}
// The empty string before the values is the order clause, so no order is requested and callers
// should not depend on one.
std::pair<std::vector<Instance>, utils::Error> GetInstancesByCluster(Handle& tx, uint32_t clusterID) {
  return getList<Instance>(tx, "instances", "`cluster_id` = ?", "", {clusterID});
}
std::pair<std::vector<Instance>, utils::Error> GetInstancesByClusterAndState(Handle& tx, uint32_t clusterID,
                                                                            const std::string& state) {
  return getList<Instance>(tx, "instances", "`cluster_id` = ? AND `state` = ?", "", {clusterID, state});
}
// The node is a number here, unlike the text node IDs in the disk lookups.
std::pair<std::vector<Instance>, utils::Error> GetInstancesByClusterAndNodeID(Handle& tx, uint32_t clusterID,
                                                                             uint32_t nodeID) {
  return getList<Instance>(tx, "instances", "`cluster_id` = ? AND `node_id` = ?", "", {clusterID, nodeID});
}
std::pair<std::vector<Instance>, utils::Error> GetInstancesByClusterAndRG(Handle& tx, uint32_t clusterID,
                                                                         uint32_t resourceGroupID) {
  return getList<Instance>(tx, "instances", "`cluster_id` = ? AND `resource_group_id` = ?", "",
                           {clusterID, resourceGroupID});
}
// Has no cluster condition, so the group alone decides which instances are listed.
std::pair<std::vector<Instance>, utils::Error> GetInstancesByResourceGroup(Handle& tx,
                                                                          uint32_t resourceGroupID) {
  return getList<Instance>(tx, "instances", "`resource_group_id` = ?", "", {resourceGroupID});
}
// Covers all clusters. A stored port of 0 counts as present, since the test is for null alone; in
// SQL a comparison with = NULL is not true for any row, hence IS NOT NULL.
std::pair<std::vector<Instance>, utils::Error> GetAllInstancesWithSSHPort(Handle& tx) {
  return getList<Instance>(tx, "instances", "`reversed_port` IS NOT NULL");
}

}  // namespace db
