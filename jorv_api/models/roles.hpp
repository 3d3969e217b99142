// Roles: the served role record, the reserved role "admin", assigning roles to users and the
// count of users per role.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/db/role.hpp"
#include "models/result.hpp"
#include "utils/uxlog/uxlog.hpp"

namespace models {

// One element of a served role's "permissions": the resource group of one of its pairs.
struct RolePermission {
  uint32_t ResourceGroupID = 0;
};

// The served role record; also the body of POST /api/roles.
struct Role {
  uint32_t ID = 0;
  std::string Name;
  std::string Status;
  uint32_t NumberUsers = 0;
  std::vector<RolePermission> Permissions;

  nlohmann::ordered_json ToJson() const;
  static std::optional<Role> FromBody(std::string_view body, std::string* error);
};

class roleCtrl : public uxlog::RequestCtrl {
 public:
  explicit roleCtrl(const uxlog::RequestCtrl& rc)
      : RequestID(rc.GetRequestID()), LoggedInUser(rc.GetLoggedInUser()) {}
  std::string GetLoggedInUser() const override { return LoggedInUser; }
  std::string GetRequestID() const override { return RequestID; }

  Result<Role> Create(const Role& body);
  Result<std::vector<Role>> GetRoles();
  Result<Role> GetRole(uint32_t id);
  Result<Role> GetRoleByName(const std::string& name);
  Result<Empty> DeleteRole(uint32_t id);
  // callerID: the caller's user ID in decimal.
  Result<Empty> AssignRole(const std::string& callerID, uint32_t roleID, uint32_t userID);
  Result<Empty> DeAssignRole(const std::string& callerID, uint32_t roleID, uint32_t userID);
  Result<Empty> EnableRole(uint32_t id);
  Result<Empty> DisableRole(uint32_t id);

  std::string RequestID;
  std::string LoggedInUser;

 private:
  uxlog::RequestLog log() const { return uxlog::NewRequestLog(*this); }
  Role serialize(const db::Role& r) const;
};

roleCtrl NewRoleCtrl(const uxlog::RequestCtrl& rc);

// The recount of users per role: writes each role's count of live users holding it, where it
// changed (the count column only).
void updateRolesNumberUsers();
// Starts the recount as a task of its own and returns at once.
void StartRolesRecount();
// Writes only the user count of a role.
utils::Error writeRoleNumberUsers(uint32_t roleID, uint32_t count);

}  // namespace models
