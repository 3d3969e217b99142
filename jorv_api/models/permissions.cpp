/*
 * Keeps the pairs of role and resource group and answers from them whether a role may reach a
 * group. The changing operations check the role first or the group first, then take pairsMx, look
 * at the stored pairs and write while still holding it. Listing and the access check read without
 * the lock. The access check queries the database on each call for roles other than admin, so a
 * changed pair counts from the next check on.
 */
#include "models/permissions.hpp"

#include <mutex>
#include <set>

#include "models/db/permissions.hpp"
#include "models/db/resource_group.hpp"
#include "models/db/role.hpp"
#include "utils/helpers.hpp"

namespace models {

namespace {

using utils::Error;
using utils::NewError;

// Adds and bulk updates test for an existing pair and then write; the lock makes the two one
// step, so that no pair is stored twice.
std::mutex pairsMx;

// Looks up the role of each pair for its name. A pair whose role cannot be read is logged and left
// out, so the result can be shorter than the input.
std::vector<Permission> serve(const std::vector<db::Permissions>& pairs, const uxlog::RequestLog& log) {
  std::vector<Permission> out;
  for (const auto& p : pairs) {
    auto [role, err] = db::GetRole(db::DBHandle, p.RoleID);
    if (err) {
      log.Error(err);
      continue;
    }
    out.push_back({p.ResourceGroupID, p.RoleID, role.Name});
  }
  return out;
}

}  // namespace

nlohmann::ordered_json Permission::ToJson() const {
  return {{"resource_group_id", ResourceGroupID}, {"role_id", RoleID}, {"role_name", RoleName}};
}

std::optional<UpdateRolePermission> UpdateRolePermission::FromBody(std::string_view body,
                                                                  std::string* error) {
  auto obj = utils::ParseBodyObject(body, error);
  if (!obj) return std::nullopt;
  UpdateRolePermission u;
  if (!utils::DecodeField(*obj, "rg_ids", u.RGIDs, error)) return std::nullopt;
  return u;
}

permissionCtrl NewPermissionCtrl(const uxlog::RequestCtrl& rc) { return permissionCtrl(rc); }

// Any lookup error counts as "does not exist", so callers answer 404 in that case too.
bool ResourceGroupExists(uint32_t rgID) { return !db::GetResourceGroup(db::DBHandle, rgID).err; }

Result<Empty> permissionCtrl::AddPermission(uint32_t rgID, uint32_t roleID) {
  auto [role, rerr] = db::GetRole(db::DBHandle, roleID);
  if (rerr) {
    log().Error(rerr);
    return {{}, 404, NewError(10111103, "Role not found.")};
  }
  if (!ResourceGroupExists(rgID)) {
    log().Error("Resource group ", rgID, " not found");
    return {{}, 404, NewError(10111104, "Resource Group not found.")};
  }
  std::lock_guard<std::mutex> lock(pairsMx);
  // Success of the lookup is the conflict here. The query takes the role ID first, while this
  // method takes the group ID first; both are uint32_t, so a swap would still compile.
  if (!db::GetPermissionForResourceGroupAndRole(db::DBHandle, roleID, rgID).err) {
    Error err = NewError(10111105, "Permission already exists.");
    log().Error(err);
    return {{}, 409, err};
  }
  db::Permissions p;
  p.ResourceGroupID = rgID;
  p.RoleID = roleID;
  if (Error werr = p.Create(db::DBHandle)) return {{}, 500, NewError(10111118, "Could not save permission.")};
  return {{}, 200, Error()};
}

Result<Empty> permissionCtrl::DeletePermission(uint32_t rgID, uint32_t roleID) {
  if (!ResourceGroupExists(rgID)) {
    Error err = NewError(10111112, "rg not found.");
    log().Error(err);
    return {{}, 404, err};
  }
  if (db::GetRole(db::DBHandle, roleID).err) {
    Error err = NewError(10111113, "role not found.");
    log().Error(err);
    return {{}, 404, err};
  }
  std::lock_guard<std::mutex> lock(pairsMx);
  // This lookup only decides between 404 and going on; the rows to delete come from the role's
  // full list below.
  auto [pair, perr] = db::GetPermissionForResourceGroupAndRole(db::DBHandle, roleID, rgID);
  if (perr) {
    Error err = NewError(10111108, "Permission not found.");
    log().Error(err);
    return {{}, 404, err};
  }
  // Every pair of this role and group goes, so that the access really ends.
  auto [pairs, lerr] = db::GetPermissionsPerRole(db::DBHandle, roleID);
  for (auto& p : pairs) {
    if (p.ResourceGroupID != rgID) continue;
    // The first failed delete ends the call, and pairs deleted before it stay deleted.
    if (Error derr = p.Delete(db::DBHandle)) return {{}, 500, NewError(10111118, "Could not save permission.")};
  }
  return {{}, 204, Error()};
}

Result<std::vector<Permission>> permissionCtrl::GetPermissions() {
  auto [pairs, err] = db::GetPermissions(db::DBHandle);
  return {serve(pairs, log()), 200, Error()};
}

Result<std::vector<Permission>> permissionCtrl::GetPermissionsForRG(uint32_t rgID) {
  auto [pairs, err] = db::GetPermissionsPerResourceGroup(db::DBHandle, rgID);
  return {serve(pairs, log()), 200, Error()};
}

// Makes the role's pairs match the list. With pairs for groups 1 and 2 and a body of 2, 3, 3, 99,
// where 99 does not exist, group 3 is added, 2 is left as it is and 1 is removed. An empty list
// removes every pair found for the role.
Result<Empty> permissionCtrl::UpdatePermissionForRGs(uint32_t roleID, const UpdateRolePermission& body) {
  auto [role, rerr] = db::GetRole(db::DBHandle, roleID);
  if (rerr) {
    log().Error(rerr);
    return {{}, 404, NewError(10111116, "Role not found.")};
  }
  // HasPermissionAtRG lets admin through before it reads any pair, so pairs of this role would
  // decide nothing.
  if (role.Name == "admin") {
    Error err = NewError(10111117, "You are not allowed to access admin role for permission update.");
    log().Error(err);
    return {{}, 403, err};
  }
  std::lock_guard<std::mutex> lock(pairsMx);
  std::set<uint32_t> kept;
  for (uint32_t rg : body.RGIDs) {
    // Repeated and unknown group IDs are skipped without failing the request. An unknown ID also
    // stays out of kept, so an old pair naming it is removed below.
    if (kept.count(rg) || !ResourceGroupExists(rg)) continue;
    kept.insert(rg);
    if (db::GetPermissionForResourceGroupAndRole(db::DBHandle, roleID, rg).err) {
      db::Permissions p;
      p.ResourceGroupID = rg;
      p.RoleID = roleID;
      p.Create(db::DBHandle);
    }
  }
  // Read after the additions, so the new pairs are in this list too; they survive because their
  // groups are in kept.
  auto [pairs, perr] = db::GetPermissionsPerRole(db::DBHandle, roleID);
  for (auto& p : pairs) {
    if (!kept.count(p.ResourceGroupID)) p.Delete(db::DBHandle);
  }
  return {{}, 204, Error()};
}

bool HasPermissionAtRG(const std::string& role, uint32_t rgID) {
  // Tested before the database is asked, so admin passes even when its role row cannot be read.
  if (role == "admin") return true;
  auto [r, err] = db::GetRoleByName(db::DBHandle, role);
  if (err || r.Status == "disabled") return false;
  auto [pairs, perr] = db::GetPermissionsPerRole(db::DBHandle, r.ID);
  for (const auto& p : pairs) {
    if (p.ResourceGroupID == rgID) return true;
  }
  return false;
}

}  // namespace models
