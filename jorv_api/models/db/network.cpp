/*
 * Saves, deletes and looks up network rows, mostly by handing a condition and its values to the
 * shared helpers. The search by resource group is different: it first reads the link rows, then
 * builds a condition from the network IDs found in them. The word passed before a condition is a
 * label and not the table name, which the model gives in kTable.
 */
#include "models/db/network.hpp"

#include "models/db/resource_group_network.hpp"

namespace db {

// The time is set before the insert because createRow works from this object; a CreatedAt filled
// in by the caller is overwritten.
utils::Error Network::Create(Handle& tx) {
  CreatedAt = sql::Now();
  return createRow(tx, *this, "network");
}
utils::Error Network::Update(Handle& tx) { return saveRow(tx, *this, "network"); }
utils::Error Network::Delete(Handle& tx) { return softDeleteRow(tx, *this, "network"); }

std::pair<Network, utils::Error> GetNetworkByID(Handle& tx, uint32_t id) {
  return getOne<Network>(tx, "network", "`id` = ?", {id});
}

// Takes two queries, one for the links and one for the networks. A link whose network the second
// query does not find is dropped without an error, so the result can be shorter than the list of
// links.
std::pair<std::vector<Network>, utils::Error> GetNetworksByRGID(Handle& tx, uint32_t rgID) {
  std::vector<ResourceGroupNetwork> links;
  if (sql::Error e = sql::Find(tx, links, "`resource_group_id` = ?", "", {rgID}))
    return {{}, ErrorStruct::ErrIsEmpty(e, "networks")};
  // A group with no links is a normal empty result. Leaving here also avoids building IN () with
  // nothing inside, which standard SQL does not accept.
  if (links.empty()) return {{}, {}};
  std::string where = "`id` IN (";
  std::vector<sql::Value> args;
  // Adds one question mark and one value per link, keeping the two in step. Links to networks 4, 4
  // and 9 give IN (?,?,?) with those three values, and the repeated 4 still matches its row just
  // once.
  for (size_t i = 0; i < links.size(); ++i) {
    where += i ? ",?" : "?";
    args.emplace_back(links[i].NetworkID);
  }
  where += ")";
  std::vector<Network> out;
  sql::Error e = sql::Find(tx, out, where, "", args);
  return {std::move(out), ErrorStruct::ErrNotFound(e, "networks")};
}

std::pair<Network, utils::Error> GetNetworkByClusterIDAndID(Handle& tx, uint32_t clusterID, uint32_t id) {
  return getOne<Network>(tx, "networks", "`cluster_id` = ? AND `id` = ?", {clusterID, id});
}
std::pair<Network, utils::Error> GetNetworkByClusterIDAndQuenlorID(Handle& tx, uint32_t clusterID,
                                                                   uint32_t quenlorID) {
  return getOne<Network>(tx, "network", "`cluster_id` = ? AND `quenlor_id` = ?", {clusterID, quenlorID});
}
utils::Error DeleteNetworksByClusterID(Handle& tx, uint32_t clusterID) {
  return softDeleteWhere<Network>(tx, "networks", "`cluster_id` = ?", {clusterID});
}
std::pair<std::vector<Network>, utils::Error> GetNetworksByClusterID(Handle& tx, uint32_t clusterID) {
  return getList<Network>(tx, "networks", "`cluster_id` = ?", "", {clusterID});
}
// The false and "enabled" are bound as values like the cluster ID, so their order must follow the
// question marks.
std::pair<std::vector<Network>, utils::Error> GetEnabledPhysicalNetworksByClusterID(Handle& tx,
                                                                                   uint32_t clusterID) {
  return getList<Network>(tx, "networks", "`cluster_id` = ? AND `is_private` = ? AND `state` = ?", "",
                          {clusterID, false, "enabled"});
}
std::pair<Network, utils::Error> GetNetworkByClusterIDAndMGT(Handle& tx, uint32_t clusterID) {
  return getOne<Network>(tx, "networks", "`cluster_id` = ? AND `is_mgt` = ?", {clusterID, true});
}

}  // namespace db
