/*
 * Stores and finds the pairs of role and resource group by passing a WHERE text and its values to
 * the shared row helpers. The values are bound to the `?` marks in order. The label "permissions"
 * goes into error texts such as "DB: Could not find permissions: record not found".
 */
#include "db/accounts/permissions.hpp"

namespace db {

base::Error Permissions::Create(Handle& tx) {
  // Overwrites whatever the caller had set; GetPermissions sorts by this time.
  CreatedAt = sql::Now();
  return createRow(tx, *this, "permissions");
}
base::Error Permissions::Update(Handle& tx) { return saveRow(tx, *this, "permissions"); }
base::Error Permissions::Delete(Handle& tx) { return softDeleteRow(tx, *this, "permissions"); }

base::Result<std::vector<Permissions>> GetPermissionsPerRole(Handle& tx, uint32_t roleID) {
  return getList<Permissions>(tx, "permissions", "`role_id` = ?", "", {roleID});
}
base::Result<std::vector<Permissions>> GetPermissions(Handle& tx) {
  return getList<Permissions>(tx, "permissions", "", "`created_at` DESC");
}
base::Result<std::vector<Permissions>> GetPermissionsPerResourceGroup(Handle& tx,
                                                                                uint32_t rgID) {
  return getList<Permissions>(tx, "permissions", "`resource_group_id` = ?", "", {rgID});
}
base::Result<Permissions> GetPermissionForResourceGroupAndRole(Handle& tx, uint32_t roleID,
                                                                         uint32_t rgID) {
  // Both values are plain uint32_t, so swapping them would compile and look up the wrong pair.
  return getOne<Permissions>(tx, "permissions", "`role_id` = ? AND `resource_group_id` = ?",
                             {roleID, rgID});
}
base::Error DeletePermissionsFromResourceGroup(Handle& tx, uint32_t rgID) {
  return softDeleteWhere<Permissions>(tx, "permissions", "`resource_group_id` = ?", {rgID});
}

}  // namespace db
