// Role permissions on resource groups: the pairs (role, resource group) and the access check
// that every operation on a resource group asks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/result.hpp"
#include "utils/uxlog/uxlog.hpp"

namespace models {

// The served pair.
struct Permission {
  uint32_t ResourceGroupID = 0;
  uint32_t RoleID = 0;
  std::string RoleName;
  nlohmann::ordered_json ToJson() const;
};

// The body of PUT /api/permissions/resource_groups/roles/{role_id}.
struct UpdateRolePermission {
  std::vector<uint32_t> RGIDs;
  static std::optional<UpdateRolePermission> FromBody(std::string_view body, std::string* error);
};

class permissionCtrl : public uxlog::RequestCtrl {
 public:
  explicit permissionCtrl(const uxlog::RequestCtrl& rc)
      : RequestID(rc.GetRequestID()), LoggedInUser(rc.GetLoggedInUser()) {}
  std::string GetLoggedInUser() const override { return LoggedInUser; }
  std::string GetRequestID() const override { return RequestID; }

  Result<Empty> AddPermission(uint32_t rgID, uint32_t roleID);
  Result<Empty> DeletePermission(uint32_t rgID, uint32_t roleID);
  Result<std::vector<Permission>> GetPermissions();
  Result<std::vector<Permission>> GetPermissionsForRG(uint32_t rgID);
  Result<Empty> UpdatePermissionForRGs(uint32_t roleID, const UpdateRolePermission& body);

  std::string RequestID;
  std::string LoggedInUser;

 private:
  uxlog::RequestLog log() const { return uxlog::NewRequestLog(*this); }
};

permissionCtrl NewPermissionCtrl(const uxlog::RequestCtrl& rc);

// The access check on a resource group: the role "admin" always passes; a role that does not
// exist or is "disabled" never does; any other role passes when one of its pairs names the
// resource group (its database ID). Cannot fail; changes nothing.
bool HasPermissionAtRG(const std::string& role, uint32_t rgID);

// Whether a live resource group has this database ID.
bool ResourceGroupExists(uint32_t rgID);

}  // namespace models
