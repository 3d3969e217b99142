/*
 * Saves, deletes and looks up node rows through the shared row helpers. A lookup gives a condition
 * with question marks and the values that fill them in order. A node can be found by its row ID,
 * by the controller's text ID or by its place in a cluster, and the result comes paired with an
 * error to check first.
 */
#include "models/db/node.hpp"

namespace db {

utils::Error Node::Create(Handle& tx) {
  CreatedAt = sql::Now();
  return createRow(tx, *this, "nodes");
}
// The returned copy is taken after the save and comes back even when the save failed.
std::pair<Node, utils::Error> Node::Update(Handle& tx) {
  utils::Error err = saveRow(tx, *this, "nodes");
  return {*this, err};
}
utils::Error Node::Delete(Handle& tx) { return softDeleteRow(tx, *this, "nodes"); }

utils::Error DeleteNodesByCluster(Handle& tx, uint32_t clusterID) {
  return softDeleteWhere<Node>(tx, "nodes", "`cluster_id` = ?", {clusterID});
}
std::pair<std::vector<Node>, utils::Error> GetNodesByCluster(Handle& tx, uint32_t clusterID) {
  return getList<Node>(tx, "nodes", "`cluster_id` = ?", "", {clusterID});
}
std::pair<Node, utils::Error> GetNodeByID(Handle& tx, uint32_t id) {
  return getOne<Node>(tx, "node", "`id` = ?", {id});
}
// The ID picks the row and the cluster confirms it belongs there.
std::pair<Node, utils::Error> GetNodeByClusterIDAndID(Handle& tx, uint32_t clusterID, uint32_t id) {
  return getOne<Node>(tx, "node", "`cluster_id` = ? AND `id` = ?", {clusterID, id});
}
std::pair<Node, utils::Error> GetNodeByClusterIDAndZKGroupID(Handle& tx, uint32_t clusterID,
                                                             const std::string& groupID) {
  return getOne<Node>(tx, "node", "`cluster_id` = ? AND `dk_group_id` = ?", {clusterID, groupID});
}
// The text ID comes first and the cluster second, the reverse of the lookups above.
std::pair<Node, utils::Error> GetNodeByQuenlorIDAndClusterID(Handle& tx, const std::string& quenlorID,
                                                             uint32_t clusterID) {
  return getOne<Node>(tx, "node", "`quenlor_id` = ? AND `cluster_id` = ?", {quenlorID, clusterID});
}
// Has no cluster condition, so nodes of two clusters with the same text ID would both match, and
// one of them comes back.
std::pair<Node, utils::Error> GetNodeByQuenlorID(Handle& tx, const std::string& quenlorID) {
  return getOne<Node>(tx, "node", "`quenlor_id` = ?", {quenlorID});
}
std::pair<Node, utils::Error> GetNodeByClusterIDAndBladeID(Handle& tx, uint32_t clusterID, uint32_t bladeID) {
  return getOne<Node>(tx, "node", "`cluster_id` = ? AND `blade_id` = ?", {clusterID, bladeID});
}

}  // namespace db
