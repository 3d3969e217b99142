/*
 * Turns role names into kinds and back, and stores and finds roles through the shared row helpers.
 * Create stamps the creation time by which GetRoles sorts.
 */
#include "db/accounts/role.hpp"

namespace db {

namespace {
// Both conversions below use this constant, so the name read and the name written stay the same.
constexpr std::string_view kAdminRoleName = "admin";
}  // namespace

// Compares exactly: "Admin" and "admin " both give Other.
RoleKind ParseRoleKind(std::string_view name) { return name == kAdminRoleName ? RoleKind::Admin : RoleKind::Other; }

std::string_view RoleKindText(RoleKind k) { return k == RoleKind::Admin ? kAdminRoleName : std::string_view{}; }

base::Error Role::Create(Handle& tx) {
  CreatedAt = sql::Now();
  return createRow(tx, *this, "roles");
}
base::Error Role::Update(Handle& tx) { return saveRow(tx, *this, "roles"); }
base::Error Role::Delete(Handle& tx) { return softDeleteRow(tx, *this, "roles"); }

base::Result<Role> GetRole(Handle& tx, uint32_t id) {
  return getOne<Role>(tx, "roles", "`id` = ?", {id});
}
base::Result<Role> GetRoleByName(Handle& tx, const std::string& name) {
  return getOne<Role>(tx, "roles", "`name` = ?", {name});
}
base::Result<std::vector<Role>> GetRoles(Handle& tx) {
  return getList<Role>(tx, "roles", "", "`created_at` DESC");
}

}  // namespace db
