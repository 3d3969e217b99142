/*
 * Saves, deletes and looks up the rows that join a role to a resource group. Searches go by role,
 * by group or by both, and the values in braces fill the question marks in order.
 */
#include "models/db/permissions.hpp"

namespace db {

// Stamps the row just before the insert, replacing any time the caller had set; GetPermissions
// sorts by this column.
utils::Error Permissions::Create(Handle& tx) {
  CreatedAt = sql::Now();
  return createRow(tx, *this, "permissions");
}
utils::Error Permissions::Update(Handle& tx) { return saveRow(tx, *this, "permissions"); }
utils::Error Permissions::Delete(Handle& tx) { return softDeleteRow(tx, *this, "permissions"); }

std::pair<std::vector<Permissions>, utils::Error> GetPermissionsPerRole(Handle& tx, uint32_t roleID) {
  return getList<Permissions>(tx, "permissions", "`role_id` = ?", "", {roleID});
}
// An empty condition selects without a filter, and the order clause puts the newest first.
std::pair<std::vector<Permissions>, utils::Error> GetPermissions(Handle& tx) {
  return getList<Permissions>(tx, "permissions", "", "`created_at` DESC");
}
std::pair<std::vector<Permissions>, utils::Error> GetPermissionsPerResourceGroup(Handle& tx,
                                                                                uint32_t rgID) {
  return getList<Permissions>(tx, "permissions", "`resource_group_id` = ?", "", {rgID});
}
// Role first, then group: (2, 9) means role 2 in group 9. Both are uint32_t, so a swap compiles
// and asks for a different pair.
std::pair<Permissions, utils::Error> GetPermissionForResourceGroupAndRole(Handle& tx, uint32_t roleID,
                                                                         uint32_t rgID) {
  return getOne<Permissions>(tx, "permissions", "`role_id` = ? AND `resource_group_id` = ?",
                             {roleID, rgID});
}
// Covers all roles in the group, while their permissions in other groups stay.
utils::Error DeletePermissionsFromResourceGroup(Handle& tx, uint32_t rgID) {
  return softDeleteWhere<Permissions>(tx, "permissions", "`resource_group_id` = ?", {rgID});
}

}  // namespace db
