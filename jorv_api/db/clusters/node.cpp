/*
 * Stores the nodes of the clusters and finds them again through the record helpers of db.hpp,
 * which run the SQL and word each failure. Lookups that take a cluster ID stay inside that
 * cluster; those by controller ID alone can match rows of several. Text IDs are compared with
 * BINARY, so a lookup for "N1" does not return the row of "n1".
 */
#include "db/clusters/node.hpp"

namespace db {

base::Error Node::Create(Handle& tx) {
  // Replaces whatever the caller left in CreatedAt, so a copied record does not keep its old time.
  CreatedAt = sql::Now();
  return createRow(tx, *this, "nodes");
}
base::Result<Node> Node::Update(Handle& tx) {
  base::Error err = saveRow(tx, *this, "nodes");
  // The record is returned even when the save failed, so check err before using the value.
  return {*this, err};
}
base::Error Node::Delete(Handle& tx) { return softDeleteRow(tx, *this, "nodes"); }

base::Error DeleteNodesByCluster(Handle& tx, uint32_t clusterID) {
  return softDeleteWhere<Node>(tx, "nodes", "`cluster_id` = ?", {clusterID});
}
base::Result<std::vector<Node>> GetNodesByCluster(Handle& tx, uint32_t clusterID) {
  return FindByCluster<Node>(tx, clusterID, "nodes");
}
base::Result<Node> GetNodeByID(Handle& tx, uint32_t id) {
  return getOne<Node>(tx, "node", "`id` = ?", {id});
}
base::Result<Node> GetNodeByClusterIDAndID(Handle& tx, uint32_t clusterID, uint32_t id) {
  return getOne<Node>(tx, "node", "`cluster_id` = ? AND `id` = ?", {clusterID, id});
}
base::Result<Node> GetNodeByClusterIDAndZKGroupID(Handle& tx, uint32_t clusterID,
                                                             const std::string& groupID) {
  return getOne<Node>(tx, "node", "`cluster_id` = ? AND `dk_group_id` = BINARY ?", {clusterID, groupID});
}
base::Result<Node> GetNodeByQuenlorIDAndClusterID(Handle& tx, const std::string& quenlorID,
                                                             uint32_t clusterID) {
  // The helper takes the cluster before the controller ID, the reverse of this function's
  // parameters.
  return FindByClusterAndControllerID<Node>(tx, clusterID, quenlorID, "node");
}
base::Result<Node> GetNodeByQuenlorID(Handle& tx, const std::string& quenlorID) {
  return getOne<Node>(tx, "node", "`quenlor_id` = BINARY ?", {quenlorID});
}
base::Result<std::vector<Node>> GetNodesByQuenlorID(Handle& tx, const std::string& quenlorID) {
  return getList<Node>(tx, "node", "`quenlor_id` = BINARY ?", kLowestID, {quenlorID});
}
base::Result<Node> GetNodeByClusterIDAndBladeID(Handle& tx, uint32_t clusterID, uint32_t bladeID) {
  return getOne<Node>(tx, "node", "`cluster_id` = ? AND `blade_id` = ?", {clusterID, bladeID});
}

}  // namespace db
