// The datastores of each resource group.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace db {

// One link between a datastore and a resource group, held as two IDs; CreatedAt comes from
// sql::Model. The methods act on this object's own row, while the free functions below work from
// the IDs alone.
struct ResourceGroupDatastore : sql::Model {
  static constexpr const char* kTable = "resource_group_datastores";

  uint32_t DatastoreID = 0;
  uint32_t ResourceGroupID = 0;

  // Hands each member to the visitor with its name and column options. The conditions in the
  // lookups spell the columns `datastore_id` and `resource_group_id`, so renaming a field means
  // changing those strings too.
  template <class V>
  void Fields(V& v) {
    // The order of these calls matters: the schema test expects a new table to have its columns in
    // the record's order.
    v("DatastoreID", DatastoreID, {.index = true});
    v("ResourceGroupID", ResourceGroupID, {.index = true});
  }

  base::Error Create(Handle& tx);  // CreatedAt set to now first
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);
};

base::Error DeleteResourceGroupDatastoresByRGID(Handle& tx, uint32_t rgID);
base::Error DeleteResourceGroupDatastoresByDatastoreID(Handle& tx, uint32_t datastoreID);
base::Result<ResourceGroupDatastore> GetResourceGroupDatastoreByRGIDAndDatastoreID(Handle& tx,
                                                                                             uint32_t rgID,
                                                                                             uint32_t datastoreID);
// Gives the same result as the function above with the two IDs swapped; the compiler cannot tell
// them apart.
base::Result<ResourceGroupDatastore> GetResourceGroupDatastoreByDatastoreIDAndRGID(Handle& tx,
                                                                                             uint32_t datastoreID,
                                                                                             uint32_t rgID);
base::Result<std::vector<ResourceGroupDatastore>> GetResourceGroupDatastoresByRGID(Handle& tx,
                                                                                             uint32_t rgID);
base::Result<std::vector<ResourceGroupDatastore>> GetResourceGroupDatastoresByDatastoreID(
    Handle& tx, uint32_t datastoreID);

}  // namespace db
