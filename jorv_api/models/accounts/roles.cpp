/*
 * Creates, serves, assigns, enables and deletes roles, and keeps each role's stored number of
 * users up to date. A user holds its role by name, so assigning, removing and deleting a role
 * rewrite user rows and then ask for a recount. Methods that change existing roles or users check
 * first, write next and call app::AccountsChanged last. The recount is a background job, so
 * NumberUsers in a served role may lag behind a change just made.
 */
#include "models/accounts/roles.hpp"
#include "app/root.hpp"
#include "models/templates/templates.hpp"

#include <atomic>
#include <mutex>

#include "app/jobs.hpp"
#include "app/sessions.hpp"
#include "confs/confs.hpp"
#include "db/accounts/permissions.hpp"
#include "models/accounts/permissions.hpp"
#include "db/accounts/user.hpp"
#include "app/client.hpp"
#include "db/accounts/role.hpp"

namespace models {

namespace {

using base::Error;
using errors::FieldError;
using errors::NewError;

// The check that a role name is free and the write it guards are one step.
std::mutex roleNames;


}  // namespace

roleCtrl NewRoleCtrl(app::Context& ctx) { return roleCtrl(ctx); }

base::Result<Role> roleCtrl::serialize(const db::Role& r) const {
  Role s;
  s.ID = r.ID;
  s.Name = r.Name;
  s.Status = r.Status;
  s.NumberUsers = r.NumberUsers;
  auto [pairs, err] = db::GetPermissionsPerRole(db(), r.ID);
  // A role served without the permissions it has would tell the client it has none.
  if (err) return {{}, err.WithStatus(500)};
  for (const auto& p : pairs) s.Permissions.push_back({p.ResourceGroupID});
  return {std::move(s), {}};
}

base::Result<Role> roleCtrl::Create(const Role& body) {
  // Held to the end, so that of two requests for the same new name the second finds the first
  // one's row and gets the 409.
  std::lock_guard<std::mutex> unique(roleNames);
  std::vector<FieldError> f;
  if (body.Name.empty()) f.push_back({10107102, "Role Name field provided should not be empty.", "name", ""});
  if (body.Status.empty())
    f.push_back({10107133, "Role Status field provided should not be empty.", "status", ""});
  if (db::ParseEnabledState(body.Status) == db::EnabledState::Other)
    f.push_back({10107134, "Role status should be either enabled or disabled.", "status", ""});
  if (!f.empty()) {
    Error err = NewError(f, 10107103, Error("Validation errors occurred during role creation."));
    log().Error(err);
    return {{}, err.WithStatus(422)};
  }
  auto [same, serr] = db::GetRoleByName(db(), body.Name);
  if (db::ReadFailed(serr)) return {{}, serr.WithStatus(500)};
  if (!serr) {
    Error err = NewError(10107128, "Role with specified name already exists.");
    log().Error(err);
    return {{}, err.WithStatus(409)};
  }
  db::Role row;
  row.Name = body.Name;
  row.Status = body.Status;
  row.NumberUsers = 0;
  if (row.Create(db())) return {{}, (NewError(10107143, "Could not save role.")).WithStatus(500)};
  // The new role may read, export and clone every repository template.
  NewRecipeCtrl(ctx_).addRecipeTemplatesDefaultPermissionsForRole(row);
  return serialize(row);
}

base::Result<std::vector<Role>> roleCtrl::GetRoles() {
  auto [rows, err] = db::GetRoles(db());
  if (err) return {{}, err.WithStatus(500)};
  std::vector<Role> out;
  for (const auto& r : rows) {
    auto served = serialize(r);
    if (served.err) return {{}, served.err};
    out.push_back(std::move(served.value));
  }
  return {std::move(out), {}};
}

base::Result<Role> roleCtrl::GetRole(uint32_t id) {
  auto [row, err] = db::GetRole(db(), id);
  if (db::ReadFailed(err)) return {{}, err.WithStatus(500)};
  // A row without a name is treated as no role at all; the methods below do the same.
  if (err || row.Name.empty()) return {{}, (NewError(10107104, "Role not found.")).WithStatus(404)};
  return serialize(row);
}

base::Result<Role> roleCtrl::GetRoleByName(const std::string& name) {
  auto [row, err] = db::GetRoleByName(db(), name);
  if (db::ReadFailed(err)) return {{}, err.WithStatus(500)};
  if (err || row.Name.empty()) return {{}, (NewError(10107105, "Role not found.")).WithStatus(404)};
  return serialize(row);
}

// Clears the role from its users, deletes its pairs and then the role row, all under
// PermissionPairsLock. That mutex is not recursive, so nothing called from here may take it again,
// which rules out the writing methods of permissionCtrl.
base::Result<base::Empty> roleCtrl::DeleteRole(uint32_t id) {
  // The role goes with its pairs in one step: no pair can be added for it meanwhile.
  std::lock_guard<std::mutex> pairsLock(PermissionPairsLock());
  auto [row, err] = db::GetRole(db(), id);
  if (db::ReadFailed(err)) return {{}, err.WithStatus(500)};
  if (err || row.Name.empty()) return {{}, (NewError(10107106, "Role not found.")).WithStatus(404)};
  if (row.IsAdmin()) return {{}, (NewError(10107116, "Role is not allowed to be deleted.")).WithStatus(403)};
  auto [users, uerr] = db::GetUsersByRole(db(), row.Name);
  if (uerr) return {{}, uerr.WithStatus(500)};
  for (auto& u : users) {
    u.Role.clear();
    if (Error werr = u.Update(db())) log().Error(werr);
  }
  auto [pairs, perr] = db::GetPermissionsPerRole(db(), row.ID);
  if (perr) return {{}, perr.WithStatus(500)};
  for (auto& p : pairs) {
    if (Error derr = p.Delete(db())) log().Error(derr);
  }
  if (Error derr = row.Delete(db())) {
    log().Error(derr);
    return {{}, (NewError(10107107, "Could not delete role.")).WithStatus(500)};
  }
  NewRecipeCtrl(ctx_).removeRecipeTemplatesDefaultPermissionsForRole(row);
  app::AccountsChanged();
  StartRolesRecount();
  return {{}, {}};
}

// The caller must have the admin role or be a super admin, whichever role is being given. Since a
// user has one role, the new one replaces the old without a separate removal.
base::Result<base::Empty> roleCtrl::AssignRole(const std::string& callerID, uint32_t roleID, uint32_t userID) {
  auto [role, rerr] = db::GetRole(db(), roleID);
  if (db::ReadFailed(rerr)) return {{}, rerr.WithStatus(500)};
  if (rerr || role.Name.empty()) return {{}, (NewError(10107108, "Role not found.")).WithStatus(404)};
  auto [user, uerr] = db::GetUser(db(), userID);
  if (db::ReadFailed(uerr)) return {{}, uerr.WithStatus(500)};
  if (uerr || user.Username.empty()) return {{}, (NewError(10107109, "User not found.")).WithStatus(404)};
  if (user.Role == role.Name) return {{}, (NewError(10107119, "User already has assigned to this role.")).WithStatus(409)};
  // Once this configured account has a role it is answered as unknown and keeps that role; while
  // it has none, one can still be given.
  if (!user.Role.empty() && user.Username == ctx_.Conf().QuenlorUsername) {
    return {{}, (NewError(10107109, "User not found.")).WithStatus(404)};
  }
  int64_t cid = 0;
  if (!app::ParseDecimal(callerID, &cid)) return {{}, (NewError(10107135, "Invalid Client field provided.")).WithStatus(500)};
  // Checked before the cast to 32 bits, which would turn 4294967297 into 1 and so take another
  // user for the caller.
  if (cid < 0 || cid > 0xffffffffLL) return {{}, (NewError(10107136, "Client not found.")).WithStatus(500)};
  auto [caller, cerr] = db::GetUser(db(), static_cast<uint32_t>(cid));
  if (cerr) return {{}, (NewError(10107136, "Client not found.")).WithStatus(500)};
  if (!db::IsAdminRole(caller.Role) && !caller.IsSuperAdmin) {
    return {{}, (NewError(10107120, "You are not allowed to assign admin role to users.")).WithStatus(403)};
  }
  // A super admin without a role may receive one, but a role already held cannot be replaced.
  if (user.IsSuperAdmin && !user.Role.empty()) {
    return {{}, (NewError(10107139, "You are not allowed to change super admin's role.")).WithStatus(403)};
  }
  user.Role = role.Name;
  if (user.Update(db())) return {{}, (NewError(10107143, "Could not save role.")).WithStatus(500)};
  app::AccountsChanged();
  StartRolesRecount();
  return {{}, {}};
}

base::Result<base::Empty> roleCtrl::DeAssignRole(const std::string& callerID, uint32_t roleID, uint32_t userID) {
  auto [role, rerr] = db::GetRole(db(), roleID);
  if (db::ReadFailed(rerr)) return {{}, rerr.WithStatus(500)};
  if (rerr || role.Name.empty()) return {{}, (NewError(10107110, "Role not found.")).WithStatus(404)};
  auto [user, uerr] = db::GetUser(db(), userID);
  if (db::ReadFailed(uerr)) return {{}, uerr.WithStatus(500)};
  if (uerr || user.Username.empty() || user.Username == ctx_.Conf().QuenlorUsername) {
    return {{}, (NewError(10107111, "User not found.")).WithStatus(404)};
  }
  if (user.Role != role.Name) return {{}, (NewError(10107123, "User not assigned to specified role.")).WithStatus(409)};
  int64_t cid = 0;
  if (!app::ParseDecimal(callerID, &cid)) return {{}, (NewError(10107137, "Invalid Client field provided.")).WithStatus(500)};
  if (cid < 0 || cid > 0xffffffffLL) return {{}, (NewError(10107138, "Client not found.")).WithStatus(500)};
  auto [caller, cerr] = db::GetUser(db(), static_cast<uint32_t>(cid));
  if (cerr) return {{}, (NewError(10107138, "Client not found.")).WithStatus(500)};
  // The admin role is taken away only by a super admin and never from one: an ordinary admin as
  // caller fails the first half, a super admin as target the second.
  if (role.IsAdmin() && (!caller.IsSuperAdmin || user.IsSuperAdmin)) {
    return {{}, (NewError(10107124, "You are not allowed to de-assign admin role.")).WithStatus(403)};
  }
  if (caller.Role == role.Name && caller.ID == user.ID) {
    return {{}, (NewError(10107140, "User cannot deassign role from itself.")).WithStatus(403)};
  }
  user.Role.clear();
  if (user.Update(db())) return {{}, (NewError(10107143, "Could not save role.")).WithStatus(500)};
  app::AccountsChanged();
  StartRolesRecount();
  return {{}, {}};
}

// The admin role needs no exception here, since DisableRole refuses it. No recount is asked for
// either: a change of status leaves the users' roles as they are.
base::Result<base::Empty> roleCtrl::EnableRole(uint32_t id) {
  auto [row, err] = db::GetRole(db(), id);
  if (db::ReadFailed(err)) return {{}, err.WithStatus(500)};
  if (err || row.Name.empty()) return {{}, (NewError(10107112, "Role not found.")).WithStatus(404)};
  row.SetState(db::EnabledState::Enabled);
  if (row.Update(db())) return {{}, (NewError(10107143, "Could not save role.")).WithStatus(500)};
  app::AccountsChanged();
  return {{}, {}};
}

// The role keeps its pairs and users; PermittedAtRG refuses it by its status, so enabling it
// brings the same access back.
base::Result<base::Empty> roleCtrl::DisableRole(uint32_t id) {
  auto [row, err] = db::GetRole(db(), id);
  if (db::ReadFailed(err)) return {{}, err.WithStatus(500)};
  if (err || row.Name.empty()) return {{}, (NewError(10107113, "Role not found.")).WithStatus(404)};
  if (row.IsAdmin()) return {{}, (NewError(10107127, "Role is not allowed to be disabled.")).WithStatus(403)};
  row.SetState(db::EnabledState::Disabled);
  if (row.Update(db())) return {{}, (NewError(10107143, "Could not save role.")).WithStatus(500)};
  app::AccountsChanged();
  return {{}, {}};
}

// --- user counts ---------------------------------------------------------------------------

base::Error writeRoleNumberUsers(uint32_t roleID, uint32_t count) {
  // Writes the one column, not the whole row, so a name or status changed since the role was read
  // is not put back; a role deleted meanwhile is left alone by the deleted_at condition.
  base::Error e = app::RootDB().Exec(
      "UPDATE `roles` SET `number_users` = ? WHERE `id` = ? AND `deleted_at` IS NULL", {count, roleID});
  return db::ErrorStruct::ErrUpdate(e, "roles");
}

// Runs in a background job, outside any request, hence the root handle. Counts by role name and
// writes only counts that differ: with 5 users found, a stored 4 becomes 5 and a stored 5 causes
// no write.
void updateRolesNumberUsers() {
  auto [roles, err] = db::GetRoles(app::RootDB());
  for (const auto& r : roles) {
    auto [users, uerr] = db::GetUsersByRole(app::RootDB(), r.Name);
    // A count that could not be read is not zero: the stored one stays until the next recount.
    if (uerr) continue;
    uint32_t n = static_cast<uint32_t>(users.size());
    if (n != r.NumberUsers) writeRoleNumberUsers(r.ID, n);
  }
}

namespace {

// One recount at a time: a request made while a recount runs makes it go round once more, so
// the last change is always counted and recounts do not pile up. The recount runs as a job of
// the server's job pool, which stops and joins it when the process ends.
class Recounter {
 public:
  // Does not wait for a recount. If ten requests arrive while one runs, each sets pending_ and
  // returns, and together they cause one more round.
  void Request() {
    std::lock_guard<std::mutex> lock(mx_);
    pending_ = true;
    if (running_) return;
    running_ = true;
    // Start is called with mx_ held, so it must not run the job on the calling thread: run takes
    // the same mutex and would block.
    if (!app::Jobs().Start([this](std::stop_token stop) { run(stop); })) {
      running_ = false;
      uxlog::Error("Could not start the recount of users per role: the job pool is full.");
    }
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock<std::mutex> lock(mx_);
    while (pending_ && !stop.stop_requested()) {
      // Cleared before the count, not after it: a request made during the count sets it again, and
      // clearing it afterwards would lose that change.
      pending_ = false;
      // Released so that Request does not have to wait for the database.
      lock.unlock();
      updateRolesNumberUsers();
      lock.lock();
    }
    // Set under the same lock as the last test of pending_, so no request can see running_ still
    // true after the loop has decided to end.
    running_ = false;
  }

  std::mutex mx_;
  bool pending_ = false;
  bool running_ = false;
};

}  // namespace

// Call it after the change is stored: the job reads the users from the database, not from the
// caller.
void StartRolesRecount() {
  // Never destroyed: a job still running at exit refers to it until the pool has joined it.
  static Recounter* recounter = new Recounter();
  recounter->Request();
}

}  // namespace models
