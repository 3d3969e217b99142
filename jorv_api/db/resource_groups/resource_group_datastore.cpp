/*
 * Stores, finds and soft-deletes the rows that tie datastores to resource groups. Lookups and bulk
 * deletes pass a condition with ? placeholders and the values to bind to shared templates, which
 * run on the handle the caller gives. Links can be reached from either side, by group or by
 * datastore, or by the pair of IDs.
 */
#include "db/resource_groups/resource_group_datastore.hpp"

namespace db {

namespace {
constexpr const char* kWhat = "resource group datastore";
}

// Overwrites any CreatedAt the caller had set, and does so before createRow, which is handed this
// same object.
base::Error ResourceGroupDatastore::Create(Handle& tx) {
  CreatedAt = sql::Now();
  return createRow(tx, *this, kWhat);
}
base::Error ResourceGroupDatastore::Update(Handle& tx) { return saveRow(tx, *this, kWhat); }
base::Error ResourceGroupDatastore::Delete(Handle& tx) { return softDeleteRow(tx, *this, kWhat); }

base::Error DeleteResourceGroupDatastoresByRGID(Handle& tx, uint32_t rgID) {
  return softDeleteWhere<ResourceGroupDatastore>(tx, kWhat, "`resource_group_id` = ?", {rgID});
}
base::Error DeleteResourceGroupDatastoresByDatastoreID(Handle& tx, uint32_t datastoreID) {
  return softDeleteWhere<ResourceGroupDatastore>(tx, kWhat, "`datastore_id` = ?", {datastoreID});
}
base::Result<ResourceGroupDatastore> GetResourceGroupDatastoreByRGIDAndDatastoreID(Handle& tx,
                                                                                             uint32_t rgID,
                                                                                             uint32_t datastoreID) {
  // The values follow the placeholders, not the parameters: rgID 3 and datastoreID 7 are bound as
  // {7, 3}. Both are uint32_t, so a swapped list would still compile and look for another link.
  return getOne<ResourceGroupDatastore>(tx, kWhat, "`datastore_id` = ? AND `resource_group_id` = ?",
                                        {datastoreID, rgID});
}
base::Result<ResourceGroupDatastore> GetResourceGroupDatastoreByDatastoreIDAndRGID(Handle& tx,
                                                                                             uint32_t datastoreID,
                                                                                             uint32_t rgID) {
  // Puts the IDs back into the order the other function takes, so both names run one query.
  return GetResourceGroupDatastoreByRGIDAndDatastoreID(tx, rgID, datastoreID);
}
base::Result<std::vector<ResourceGroupDatastore>> GetResourceGroupDatastoresByRGID(Handle& tx,
                                                                                             uint32_t rgID) {
  return getList<ResourceGroupDatastore>(tx, kWhat, "`resource_group_id` = ?", "", {rgID});
}
base::Result<std::vector<ResourceGroupDatastore>> GetResourceGroupDatastoresByDatastoreID(
    Handle& tx, uint32_t datastoreID) {
  return getList<ResourceGroupDatastore>(tx, kWhat, "`datastore_id` = ?", "", {datastoreID});
}

}  // namespace db
