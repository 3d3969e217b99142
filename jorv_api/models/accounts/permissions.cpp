/*
 * Keeps the stored pairs of role and resource group and answers whether a role may use a group.
 * Writers hold PermissionPairsLock from their first check to their last write, because looking for
 * a pair and creating it are separate database calls. The methods of permissionCtrl work on the
 * request's database handle, PermittedAtRG and ResourceGroupExists on the root one. In the
 * controller and in PermittedAtRG a failed lookup becomes status 500, while one that finds nothing
 * can lead to a 404, a refusal or a skipped entry.
 */
#include "models/accounts/permissions.hpp"

#include <mutex>
#include <set>

#include "app/root.hpp"
#include "db/accounts/permissions.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "db/accounts/role.hpp"
#include "app/client.hpp"

namespace models {

namespace {

using base::Error;
using errors::NewError;



// Turns a listing of stored pairs into the served form by looking up each pair's role for its
// name. It takes the whole Result, so callers pass a read on unchecked and its error comes back
// from here with status 500. One failed role read also ends the listing, rather than serving part
// of it.
base::Result<std::vector<Permission>> serve(sql::Handle& h, const base::Result<std::vector<db::Permissions>>& pairs,
                                            const uxlog::RequestLog& log) {
  if (pairs.err) return {{}, pairs.err.WithStatus(500)};
  std::vector<Permission> out;
  for (const auto& p : pairs.value) {
    auto [role, err] = db::GetRole(h, p.RoleID);
    if (db::ReadFailed(err)) return {{}, err.WithStatus(500)};
    if (err) {
      // A pair whose role is gone is no permission of anyone's.
      log.Error(err);
      continue;
    }
    out.push_back({p.ResourceGroupID, p.RoleID, role.Name});
  }
  return {std::move(out), {}};
}

// Whether a live resource group has this ID; a failed read is an error.
base::Result<bool> groupExists(sql::Handle& h, uint32_t rgID) {
  auto [rg, err] = db::GetResourceGroup(h, rgID);
  if (db::ReadFailed(err)) return {false, err.WithStatus(500)};
  return {!err, {}};
}

// Whether the pair is stored; a failed read is an error.
base::Result<bool> pairExists(sql::Handle& h, uint32_t roleID, uint32_t rgID) {
  auto [pair, err] = db::GetPermissionForResourceGroupAndRole(h, roleID, rgID);
  if (db::ReadFailed(err)) return {false, err.WithStatus(500)};
  return {!err, {}};
}

}  // namespace

std::mutex& PermissionPairsLock() {
  static std::mutex mx;
  return mx;
}

permissionCtrl NewPermissionCtrl(app::Context& ctx) { return permissionCtrl(ctx); }

// Any error counts as absent here, a failed read included; groupExists keeps the two apart.
bool ResourceGroupExists(uint32_t rgID) { return !db::GetResourceGroup(app::RootDB(), rgID).err; }

// Checks in turn the role (404), the group (404) and the pair (409), and writes only when all
// three allow it.
base::Result<base::Empty> permissionCtrl::AddPermission(uint32_t rgID, uint32_t roleID) {
  std::lock_guard<std::mutex> lock(PermissionPairsLock());
  auto [role, rerr] = db::GetRole(db(), roleID);
  if (db::ReadFailed(rerr)) return {{}, rerr.WithStatus(500)};
  if (rerr) {
    log().Error(rerr);
    return {{}, NewError(10111103, "Role not found.").WithStatus(404)};
  }
  auto group = groupExists(db(), rgID);
  if (group.err) return {{}, group.err};
  if (!group.value) {
    log().Error("Resource group ", rgID, " not found");
    return {{}, NewError(10111104, "Resource Group not found.").WithStatus(404)};
  }
  auto stored = pairExists(db(), roleID, rgID);
  if (stored.err) return {{}, stored.err};
  if (stored.value) {
    Error err = NewError(10111105, "Permission already exists.");
    log().Error(err);
    return {{}, err.WithStatus(409)};
  }
  db::Permissions p;
  p.ResourceGroupID = rgID;
  p.RoleID = roleID;
  if (Error werr = p.Create(db())) return {{}, NewError(10111118, "Could not save permission.").WithStatus(500)};
  return {};
}

// Looks up the group before the role, so when neither exists the answer names the group.
base::Result<base::Empty> permissionCtrl::DeletePermission(uint32_t rgID, uint32_t roleID) {
  std::lock_guard<std::mutex> lock(PermissionPairsLock());
  auto group = groupExists(db(), rgID);
  if (group.err) return {{}, group.err};
  if (!group.value) {
    Error err = NewError(10111112, "rg not found.");
    log().Error(err);
    return {{}, err.WithStatus(404)};
  }
  auto [role, rerr] = db::GetRole(db(), roleID);
  if (db::ReadFailed(rerr)) return {{}, rerr.WithStatus(500)};
  if (rerr) {
    Error err = NewError(10111113, "role not found.");
    log().Error(err);
    return {{}, err.WithStatus(404)};
  }
  auto stored = pairExists(db(), roleID, rgID);
  if (stored.err) return {{}, stored.err};
  if (!stored.value) {
    Error err = NewError(10111108, "Permission not found.");
    log().Error(err);
    return {{}, err.WithStatus(404)};
  }
  // Every pair of this role and group goes, so that the access really ends.
  auto [pairs, lerr] = db::GetPermissionsPerRole(db(), roleID);
  if (lerr) return {{}, lerr.WithStatus(500)};
  for (auto& p : pairs) {
    // The list covers all groups of the role; pairs of other groups stay.
    if (p.ResourceGroupID != rgID) continue;
    if (Error derr = p.Delete(db())) return {{}, NewError(10111118, "Could not save permission.").WithStatus(500)};
  }
  return {};
}

base::Result<std::vector<Permission>> permissionCtrl::GetPermissions() {
  return serve(db(), db::GetPermissions(db()), log());
}

base::Result<std::vector<Permission>> permissionCtrl::GetPermissionsForRG(uint32_t rgID) {
  return serve(db(), db::GetPermissionsPerResourceGroup(db(), rgID), log());
}

// Makes the role's groups equal to the live ones among body.RGIDs. If the role holds 1 and 2 and
// the body lists 2, 3, 3 and 9, where 9 does not exist, kept becomes {2, 3} and missing {3}; then
// 3 is added and 1 removed. An empty list removes every pair of the role.
base::Result<base::Empty> permissionCtrl::UpdatePermissionForRGs(uint32_t roleID, const UpdateRolePermission& body) {
  std::lock_guard<std::mutex> lock(PermissionPairsLock());
  auto [role, rerr] = db::GetRole(db(), roleID);
  if (db::ReadFailed(rerr)) return {{}, rerr.WithStatus(500)};
  if (rerr) {
    log().Error(rerr);
    return {{}, NewError(10111116, "Role not found.").WithStatus(404)};
  }
  if (role.IsAdmin()) {
    Error err = NewError(10111117, "You are not allowed to access admin role for permission update.");
    log().Error(err);
    return {{}, err.WithStatus(403)};
  }
  // Every read is done before anything is written or removed: a read that fails midway must not
  // leave the role with only part of its groups, nor remove the groups it could not check.
  std::set<uint32_t> kept;
  std::vector<uint32_t> missing;
  for (uint32_t rg : body.RGIDs) {
    // A repeated ID would otherwise enter missing twice and be stored twice.
    if (kept.count(rg)) continue;
    auto group = groupExists(db(), rg);
    if (group.err) return {{}, group.err};
    // An unknown group is passed over without an error; as it is absent from kept, a pair still
    // stored for it is removed below.
    if (!group.value) continue;
    kept.insert(rg);
    auto stored = pairExists(db(), roleID, rg);
    if (stored.err) return {{}, stored.err};
    if (!stored.value) missing.push_back(rg);
  }
  auto [pairs, perr] = db::GetPermissionsPerRole(db(), roleID);
  if (perr) return {{}, perr.WithStatus(500)};
  for (uint32_t rg : missing) {
    db::Permissions p;
    p.ResourceGroupID = rg;
    p.RoleID = roleID;
    if (Error werr = p.Create(db())) return {{}, NewError(10111118, "Could not save permission.").WithStatus(500)};
  }
  for (auto& p : pairs) {
    if (kept.count(p.ResourceGroupID)) continue;
    if (Error derr = p.Delete(db())) return {{}, NewError(10111118, "Could not save permission.").WithStatus(500)};
  }
  return {};
}

// The admin name passes before the role is looked up. The State test runs only when the role was
// found, and the pairs are read only for a role that is not disabled.
base::Result<bool> PermittedAtRG(const std::string& role, uint32_t rgID) {
  if (db::IsAdminRole(role)) return {true, {}};
  auto [r, err] = db::GetRoleByName(app::RootDB(), role);
  if (db::ReadFailed(err)) return {false, err.WithStatus(500)};
  if (err || r.State() == db::EnabledState::Disabled) return {false, {}};
  auto [pairs, perr] = db::GetPermissionsPerRole(app::RootDB(), r.ID);
  if (db::ReadFailed(perr)) return {false, perr.WithStatus(500)};
  for (const auto& p : pairs) {
    if (p.ResourceGroupID == rgID) return {true, {}};
  }
  return {false, {}};
}

// A read that failed carries false as its value, so it ends as a refusal here.
bool HasPermissionAtRG(const std::string& role, uint32_t rgID) { return PermittedAtRG(role, rgID).value; }

}  // namespace models
