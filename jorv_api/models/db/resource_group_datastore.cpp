/*
 * Keeps the rows that link resource groups to datastores. A link can be found or removed from
 * either side: by group, by datastore, or by the pair of both. Deletes are soft, through the same
 * helpers as the reads.
 */
#include "models/db/resource_group_datastore.hpp"

namespace db {

namespace {
constexpr const char* kWhat = "resource group datastore";
}

utils::Error ResourceGroupDatastore::Create(Handle& tx) {
  // Stamped here, so a creation time the caller has set is overwritten.
  CreatedAt = sql::Now();
  return createRow(tx, *this, kWhat);
}
utils::Error ResourceGroupDatastore::Update(Handle& tx) { return saveRow(tx, *this, kWhat); }
utils::Error ResourceGroupDatastore::Delete(Handle& tx) { return softDeleteRow(tx, *this, kWhat); }

// Drops the links of one group only; the datastore rows themselves and their links to other groups
// stay untouched.
utils::Error DeleteResourceGroupDatastoresByRGID(Handle& tx, uint32_t rgID) {
  return softDeleteWhere<ResourceGroupDatastore>(tx, kWhat, "`resource_group_id` = ?", {rgID});
}
utils::Error DeleteResourceGroupDatastoresByDatastoreID(Handle& tx, uint32_t datastoreID) {
  return softDeleteWhere<ResourceGroupDatastore>(tx, kWhat, "`datastore_id` = ?", {datastoreID});
}
std::pair<ResourceGroupDatastore, utils::Error> GetResourceGroupDatastoreByRGIDAndDatastoreID(Handle& tx,
                                                                                             uint32_t rgID,
                                                                                             uint32_t datastoreID) {
  // The values bind to the placeholders by position, so the datastore ID must come first here
  // although the function takes the group first.
  return getOne<ResourceGroupDatastore>(tx, kWhat, "`datastore_id` = ? AND `resource_group_id` = ?",
                                        {datastoreID, rgID});
}
// The same lookup with its arguments the other way round. Both IDs are uint32_t, so the compiler
// does not notice a swapped pair; check the order when changing a call.
std::pair<ResourceGroupDatastore, utils::Error> GetResourceGroupDatastoreByDatastoreIDAndRGID(Handle& tx,
                                                                                             uint32_t datastoreID,
                                                                                             uint32_t rgID) {
  return GetResourceGroupDatastoreByRGIDAndDatastoreID(tx, rgID, datastoreID);
}
std::pair<std::vector<ResourceGroupDatastore>, utils::Error> GetResourceGroupDatastoresByRGID(Handle& tx,
                                                                                             uint32_t rgID) {
  return getList<ResourceGroupDatastore>(tx, kWhat, "`resource_group_id` = ?", "", {rgID});
}
std::pair<std::vector<ResourceGroupDatastore>, utils::Error> GetResourceGroupDatastoresByDatastoreID(
    Handle& tx, uint32_t datastoreID) {
  return getList<ResourceGroupDatastore>(tx, kWhat, "`datastore_id` = ?", "", {datastoreID});
}

}  // namespace db
