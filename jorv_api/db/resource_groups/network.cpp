/*
 * Stores networks and finds them by cluster, flag, state or resource group. Most calls pass a
 * condition to the shared helpers; the lookup by resource group goes through the link table first
 * and then loads the networks.
 */
#include "db/resource_groups/network.hpp"

#include "db/resource_groups/resource_group_network.hpp"

namespace db {

base::Error Network::Create(Handle& tx) {
  CreatedAt = sql::Now();
  return createRow(tx, *this, "network");
}
base::Error Network::Update(Handle& tx) { return saveRow(tx, *this, "network"); }
base::Error Network::Delete(Handle& tx) { return softDeleteRow(tx, *this, "network"); }

base::Result<Network> GetNetworkByID(Handle& tx, uint32_t id) {
  return getOne<Network>(tx, "network", "`id` = ?", {id});
}

base::Result<std::vector<Network>> GetNetworksByRGID(Handle& tx, uint32_t rgID) {
  std::vector<ResourceGroupNetwork> links;
  // A failure on the links gets the "is empty" wording, and one on the networks below gets the
  // "not found" wording, so the text tells which query failed.
  if (base::Error e = sql::Find(tx, links, "`resource_group_id` = ?", "", {rgID}))
    return {{}, ErrorStruct::ErrIsEmpty(e, "networks")};
  // A group without links is a success with no networks. It must return here, since IN with an
  // empty list is not valid SQL.
  if (links.empty()) return {{}, {}};
  std::string where = "`id` IN (" + sql::Placeholders(links.size()) + ")";
  std::vector<sql::Value> args;
  // Adds one argument for each placeholder above. Links to networks 4, 4 and 7 give three of both,
  // yet network 4 comes back once, because IN only tests membership.
  for (const auto& l : links) args.emplace_back(l.NetworkID);
  std::vector<Network> out;
  base::Error e = sql::Find(tx, out, where, "", args);
  return {std::move(out), ErrorStruct::ErrNotFound(e, "networks")};
}

base::Result<Network> GetNetworkByClusterIDAndID(Handle& tx, uint32_t clusterID, uint32_t id) {
  return getOne<Network>(tx, "networks", "`cluster_id` = ? AND `id` = ?", {clusterID, id});
}
base::Result<Network> GetNetworkByClusterIDAndQuenlorID(Handle& tx, uint32_t clusterID,
                                                                   uint32_t quenlorID) {
  return FindByClusterAndControllerID<Network>(tx, clusterID, quenlorID, "network");
}
base::Error DeleteNetworksByClusterID(Handle& tx, uint32_t clusterID) {
  return softDeleteWhere<Network>(tx, "networks", "`cluster_id` = ?", {clusterID});
}
base::Result<std::vector<Network>> GetNetworksByClusterID(Handle& tx, uint32_t clusterID) {
  return FindByCluster<Network>(tx, clusterID, "networks");
}
base::Result<std::vector<Network>> GetEnabledPhysicalNetworksByClusterID(Handle& tx,
                                                                                   uint32_t clusterID) {
  // BINARY compares byte by byte, so "Enabled" does not match even under a collation that ignores
  // case.
  return getList<Network>(tx, "networks", "`cluster_id` = ? AND `is_private` = ? AND `state` = BINARY ?", "",
                          {clusterID, false, "enabled"});
}
base::Result<Network> GetNetworkByClusterIDAndMGT(Handle& tx, uint32_t clusterID) {
  return getOne<Network>(tx, "networks", "`cluster_id` = ? AND `is_mgt` = ?", {clusterID, true});
}

}  // namespace db
