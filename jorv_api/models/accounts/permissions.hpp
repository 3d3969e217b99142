// Role permissions on resource groups: the pairs (role, resource group) and the access check
// that every operation on a resource group asks.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/context.hpp"
#include "base/error.hpp"
#include "log/uxlog.hpp"

namespace models {

// The served pair.
struct Permission {
  uint32_t ResourceGroupID = 0;
  uint32_t RoleID = 0;
  std::string RoleName;

  template <class V>
  void Fields(V& v) {
    v("ResourceGroupID", ResourceGroupID);
    v("RoleID", RoleID);
    v("RoleName", RoleName);
  }
};

// The body of PUT /api/permissions/resource_groups/roles/{role_id}.
struct UpdateRolePermission {
  std::vector<uint32_t> RGIDs;

  template <class V>
  void Fields(V& v) {
    v("RGIDs", RGIDs, {.json = "rg_ids"});
  }
};

class permissionCtrl {
 public:
  explicit permissionCtrl(app::Context& ctx) : ctx_(ctx) {}

  base::Result<base::Empty> AddPermission(uint32_t rgID, uint32_t roleID);
  base::Result<base::Empty> DeletePermission(uint32_t rgID, uint32_t roleID);
  base::Result<std::vector<Permission>> GetPermissions();
  base::Result<std::vector<Permission>> GetPermissionsForRG(uint32_t rgID);
  base::Result<base::Empty> UpdatePermissionForRGs(uint32_t roleID, const UpdateRolePermission& body);

 private:
  const uxlog::RequestLog& log() const { return ctx_.Log(); }
  sql::Handle& db() const { return ctx_.DB(); }

  app::Context& ctx_;
};

permissionCtrl NewPermissionCtrl(app::Context& ctx);

// Held while the pairs of a role or group are checked and written, and while a role is deleted
// with its pairs, so that no pair is stored twice nor for a role that is going.
std::mutex& PermissionPairsLock();

// The access check on a resource group: the role "admin" always passes; a role that does not
// exist or is "disabled" never does; any other role passes when one of its pairs names the
// resource group (its database ID). Cannot fail; changes nothing.
bool HasPermissionAtRG(const std::string& role, uint32_t rgID);
// The same check for a list or record that the role is served: a read that failed is the error
// (status 500) rather than a refusal.
base::Result<bool> PermittedAtRG(const std::string& role, uint32_t rgID);

// Whether a live resource group has this database ID.
bool ResourceGroupExists(uint32_t rgID);

}  // namespace models
