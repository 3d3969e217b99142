// Roles, referred to by name from users and by ID from resource-group permissions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "db/enabled_state.hpp"

namespace db {

// The roles the server tells apart, as users' and roles' rows and sessions name them: the
// reserved administrator's role, which passes every access check, and the roles of the users'
// own making, which read as Other and keep their name.
enum class RoleKind {
  Admin,  // "admin" (exact)
  Other,
};
RoleKind ParseRoleKind(std::string_view name);
// The name of a role kind; empty for Other.
std::string_view RoleKindText(RoleKind k);
// Whether the role with this name is the administrator's.
inline bool IsAdminRole(std::string_view name) { return ParseRoleKind(name) == RoleKind::Admin; }
// The administrator's role name, for work the server does on its own behalf (every check passes).
inline std::string AdminRole() { return std::string(RoleKindText(RoleKind::Admin)); }

struct Role : sql::Model {
  static constexpr const char* kTable = "roles";

  std::string Name;    // the administrator's name is reserved
  std::string Status;  // "enabled" or "disabled": see State()
  uint32_t NumberUsers = 0;
  std::string Permissions;  // kept empty

  template <class V>
  void Fields(V& v) {
    v("Name", Name, {.index = true});
    v("Status", Status);
    v("NumberUsers", NumberUsers);
    v("Permissions", Permissions);
  }

  RoleKind Kind() const { return ParseRoleKind(Name); }
  bool IsAdmin() const { return Kind() == RoleKind::Admin; }
  EnabledState State() const { return ParseEnabledState(Status); }
  void SetState(EnabledState s) { Status = EnabledStateText(s); }

  base::Error Create(Handle& tx);
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);
};

base::Result<Role> GetRole(Handle& tx, uint32_t id);
base::Result<Role> GetRoleByName(Handle& tx, const std::string& name);
// Newest first.
base::Result<std::vector<Role>> GetRoles(Handle& tx);

}  // namespace db
