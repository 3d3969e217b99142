/*
 * Stores, finds and soft-deletes the rows that tie networks to resource groups. The methods work
 * on one loaded or newly filled record, and the free functions select rows by group, by network or
 * by both. All of them pass the caller's handle on to shared helpers and return the helper's
 * result unchanged.
 */
#include "db/resource_groups/resource_group_network.hpp"

namespace db {

namespace {
constexpr const char* kWhat = "resource group network";
// The plural goes with the calls that may touch several rows, the lists and the bulk deletes;
// kWhat goes with those for a single row.
constexpr const char* kWhats = "resource group networks";
}  // namespace

base::Error ResourceGroupNetwork::Create(Handle& tx) {
  // Must come before createRow, which takes the record as it stands; an earlier value is lost.
  CreatedAt = sql::Now();
  return createRow(tx, *this, kWhat);
}
base::Error ResourceGroupNetwork::Update(Handle& tx) { return saveRow(tx, *this, kWhat); }
base::Error ResourceGroupNetwork::Delete(Handle& tx) { return softDeleteRow(tx, *this, kWhat); }

base::Result<std::vector<ResourceGroupNetwork>> GetResourceGroupNetworksByNetworkID(Handle& tx,
                                                                                              uint32_t networkID) {
  return getList<ResourceGroupNetwork>(tx, kWhats, "`network_id` = ?", "", {networkID});
}
base::Result<std::vector<ResourceGroupNetwork>> GetResourceGroupNetworksByRGID(Handle& tx,
                                                                                         uint32_t rgID) {
  return getList<ResourceGroupNetwork>(tx, kWhats, "`resource_group_id` = ?", "", {rgID});
}
base::Result<ResourceGroupNetwork> GetResourceGroupNetworkByRGIDAndNetworkID(Handle& tx, uint32_t rgID,
                                                                                       uint32_t networkID) {
  // The condition names the group first, so the values keep the parameter order: group 3 and
  // network 7 are bound as {3, 7}.
  return getOne<ResourceGroupNetwork>(tx, kWhat, "`resource_group_id` = ? AND `network_id` = ?",
                                      {rgID, networkID});
}
base::Error DeleteResourceGroupNetworksByRGID(Handle& tx, uint32_t rgID) {
  return softDeleteWhere<ResourceGroupNetwork>(tx, kWhats, "`resource_group_id` = ?", {rgID});
}
base::Error DeleteResourceGroupNetworksByNetworkID(Handle& tx, uint32_t networkID) {
  return softDeleteWhere<ResourceGroupNetwork>(tx, kWhats, "`network_id` = ?", {networkID});
}

}  // namespace db
