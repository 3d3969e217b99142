// Roles: the served role record, the reserved role "admin", assigning roles to users and the
// count of users per role.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/accounts/role.hpp"
#include "app/context.hpp"
#include "base/error.hpp"
#include "log/uxlog.hpp"

namespace models {

// One element of a served role's "permissions": the resource group of one of its pairs.
struct RolePermission {
  uint32_t ResourceGroupID = 0;

  template <class V>
  void Fields(V& v) {
    v("ResourceGroupID", ResourceGroupID);
  }
};

// The served role record; also the body of POST /api/roles.
struct Role {
  uint32_t ID = 0;
  std::string Name;
  std::string Status;
  uint32_t NumberUsers = 0;
  std::vector<RolePermission> Permissions;

  template <class V>
  void Fields(V& v) {
    v("ID", ID);
    v("Name", Name);
    v("Status", Status);
    v("NumberUsers", NumberUsers);
    v("Permissions", Permissions);
  }
};

class roleCtrl {
 public:
  explicit roleCtrl(app::Context& ctx) : ctx_(ctx) {}

  base::Result<Role> Create(const Role& body);
  base::Result<std::vector<Role>> GetRoles();
  base::Result<Role> GetRole(uint32_t id);
  base::Result<Role> GetRoleByName(const std::string& name);
  base::Result<base::Empty> DeleteRole(uint32_t id);
  // callerID: the caller's user ID in decimal.
  base::Result<base::Empty> AssignRole(const std::string& callerID, uint32_t roleID, uint32_t userID);
  base::Result<base::Empty> DeAssignRole(const std::string& callerID, uint32_t roleID, uint32_t userID);
  base::Result<base::Empty> EnableRole(uint32_t id);
  base::Result<base::Empty> DisableRole(uint32_t id);

 private:
  const uxlog::RequestLog& log() const { return ctx_.Log(); }
  sql::Handle& db() const { return ctx_.DB(); }
  base::Result<Role> serialize(const db::Role& r) const;

  app::Context& ctx_;
};

roleCtrl NewRoleCtrl(app::Context& ctx);


// The recount of users per role: writes each role's count of live users holding it, where it
// changed (the count column only).
void updateRolesNumberUsers();
// Starts the recount as a task of its own and returns at once.
void StartRolesRecount();
// Writes only the user count of a role.
base::Error writeRoleNumberUsers(uint32_t roleID, uint32_t count);

}  // namespace models
