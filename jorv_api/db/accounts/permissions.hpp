// The pairs (role, resource group) that let a role use a resource group.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace db {

struct Permissions : sql::Model {
  static constexpr const char* kTable = "permissions";

  uint32_t ResourceGroupID = 0;  // the resource group's database ID
  uint32_t RoleID = 0;           // the role's database ID

  template <class V>
  void Fields(V& v) {
    v("ResourceGroupID", ResourceGroupID, {.index = true});
    v("RoleID", RoleID, {.index = true});
  }

  base::Error Create(Handle& tx);
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);
};

base::Result<std::vector<Permissions>> GetPermissionsPerRole(Handle& tx, uint32_t roleID);
// Newest first.
base::Result<std::vector<Permissions>> GetPermissions(Handle& tx);
base::Result<std::vector<Permissions>> GetPermissionsPerResourceGroup(Handle& tx,
                                                                                uint32_t rgID);
base::Result<Permissions> GetPermissionForResourceGroupAndRole(Handle& tx, uint32_t roleID,
                                                                         uint32_t rgID);
// Soft-deletes every pair of the resource group; succeeds when there is none.
base::Error DeletePermissionsFromResourceGroup(Handle& tx, uint32_t rgID);

}  // namespace db
