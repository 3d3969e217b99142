/*
 * Creates, reads, deletes, enables, disables and assigns roles in the database, answering each
 * request with a value, an HTTP status and an error. Checks come first and writes last, so a
 * refused request leaves the tables as they were. Users hold their role by name, not by ID, which
 * is why deleting a role has to touch its users too. The user count stored with a role is derived:
 * DeleteRole, AssignRole and DeAssignRole only ask for a recount, and one background thread,
 * started by the first such request, rebuilds the counts.
 */
#include "models/roles.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "confs/confs.hpp"
#include "models/db/permissions.hpp"
#include "models/db/user.hpp"
#include "utils/helpers.hpp"

namespace models {

namespace {

using utils::Error;
using utils::FieldError;
using utils::NewError;

}  // namespace

nlohmann::ordered_json Role::ToJson() const {
  // Made an array explicitly, so a role without permissions is served with [] and not null.
  nlohmann::ordered_json perms = nlohmann::ordered_json::array();
  for (const auto& p : Permissions) perms.push_back({{"resource_group_id", p.ResourceGroupID}});
  return {{"id", ID}, {"name", Name}, {"status", Status}, {"number_users", NumberUsers},
          {"permissions", perms}};
}

// Reads four keys and leaves Permissions empty, whatever the body holds. The || chain stops at the
// first field that fails, so the error text belongs to that field.
std::optional<Role> Role::FromBody(std::string_view body, std::string* error) {
  auto obj = utils::ParseBodyObject(body, error);
  if (!obj) return std::nullopt;
  Role r;
  if (!utils::DecodeField(*obj, "id", r.ID, error) || !utils::DecodeField(*obj, "name", r.Name, error) ||
      !utils::DecodeField(*obj, "status", r.Status, error) ||
      !utils::DecodeField(*obj, "number_users", r.NumberUsers, error)) {
    return std::nullopt;
  }
  return r;
}

roleCtrl NewRoleCtrl(const uxlog::RequestCtrl& rc) { return roleCtrl(rc); }

// Runs one permission query for each role it converts. If that query fails, the role is still
// returned, with an empty Permissions.
Role roleCtrl::serialize(const db::Role& r) const {
  Role s;
  s.ID = r.ID;
  s.Name = r.Name;
  s.Status = r.Status;
  s.NumberUsers = r.NumberUsers;
  auto [pairs, err] = db::GetPermissionsPerRole(db::DBHandle, r.ID);
  if (!err) {
    for (const auto& p : pairs) s.Permissions.push_back({p.ResourceGroupID});
  }
  return s;
}

// Collects all field errors before answering 422, so the client sees them together. A taken name
// gives 409 and a failed insert 500.
Result<Role> roleCtrl::Create(const Role& body) {
  std::vector<FieldError> f;
  if (body.Name.empty()) f.push_back({10107102, "Role Name field provided should not be empty.", "name", ""});
  if (body.Status.empty())
    f.push_back({10107133, "Role Status field provided should not be empty.", "status", ""});
  // An empty status fails this test as well, so it is reported twice: 10107133 and 10107134.
  if (body.Status != "enabled" && body.Status != "disabled")
    f.push_back({10107134, "Role status should be either enabled or disabled.", "status", ""});
  if (!f.empty()) {
    Error err = NewError(f, 10107103, Error("Validation errors occurred during role creation."));
    log().Error(err);
    return {{}, 422, err};
  }
  // No error from the lookup means that a role of this name was found.
  if (!db::GetRoleByName(db::DBHandle, body.Name).err) {
    Error err = NewError(10107128, "Role with specified name already exists.");
    log().Error(err);
    return {{}, 409, err};
  }
  // Only the name and the status come from the body; an id or number_users sent with it is
  // ignored, and a new role starts with no users.
  db::Role row;
  row.Name = body.Name;
  row.Status = body.Status;
  row.NumberUsers = 0;
  if (row.Create(db::DBHandle)) return {{}, 500, NewError(10107143, "Could not save role.")};
  return {serialize(row), 201, Error()};
}

Result<std::vector<Role>> roleCtrl::GetRoles() {
  std::vector<Role> out;
  auto [rows, err] = db::GetRoles(db::DBHandle);
  // Each row costs a permission query of its own: 20 roles mean 21 reads.
  for (const auto& r : rows) out.push_back(serialize(r));
  return {out, 200, Error()};
}

Result<Role> roleCtrl::GetRole(uint32_t id) {
  auto [row, err] = db::GetRole(db::DBHandle, id);
  // A row with an empty name counts as not found, like a failed lookup; the other methods here
  // that load a role test it the same way.
  if (err || row.Name.empty()) return {{}, 404, NewError(10107104, "Role not found.")};
  return {serialize(row), 200, Error()};
}

Result<Role> roleCtrl::GetRoleByName(const std::string& name) {
  auto [row, err] = db::GetRoleByName(db::DBHandle, name);
  if (err || row.Name.empty()) return {{}, 404, NewError(10107105, "Role not found.")};
  return {serialize(row), 200, Error()};
}

// Detaches the users, then removes the permission pairs, then the role itself. Failures in the
// first two steps are logged and do not stop the deletion; only a failure to delete the role row
// gives 500.
Result<Empty> roleCtrl::DeleteRole(uint32_t id) {
  auto [row, err] = db::GetRole(db::DBHandle, id);
  if (err || row.Name.empty()) return {{}, 404, NewError(10107106, "Role not found.")};
  if (row.Name == "admin") return {{}, 403, NewError(10107116, "Role is not allowed to be deleted.")};
  auto [users, uerr] = db::GetUsersByRole(db::DBHandle, row.Name);
  for (auto& u : users) {
    // Without this the users would keep the name of a deleted role, and a role created later under
    // that name would take them over.
    u.Role.clear();
    if (Error werr = u.Update(db::DBHandle)) log().Error(werr);
  }
  auto [pairs, perr] = db::GetPermissionsPerRole(db::DBHandle, row.ID);
  for (auto& p : pairs) {
    if (Error derr = p.Delete(db::DBHandle)) log().Error(derr);
  }
  if (Error derr = row.Delete(db::DBHandle)) {
    log().Error(derr);
    return {{}, 500, NewError(10107107, "Could not delete role.")};
  }
  StartRolesRecount();
  return {{}, 200, Error()};
}

Result<Empty> roleCtrl::AssignRole(const std::string& callerID, uint32_t roleID, uint32_t userID) {
  auto [role, rerr] = db::GetRole(db::DBHandle, roleID);
  if (rerr || role.Name.empty()) return {{}, 404, NewError(10107108, "Role not found.")};
  auto [user, uerr] = db::GetUser(db::DBHandle, userID);
  if (uerr || user.Username.empty()) return {{}, 404, NewError(10107109, "User not found.")};
  if (user.Role == role.Name) return {{}, 409, NewError(10107119, "User already has assigned to this role.")};
  // The configured account is answered as if it did not exist once it has a role, with the same
  // code as a missing user; while it has none, a first role can be assigned.
  if (!user.Role.empty() && user.Username == confs::Conf.QuenlorUsername) {
    return {{}, 404, NewError(10107109, "User not found.")};
  }
  int64_t cid = 0;
  if (!utils::ParseDecimal(callerID, &cid)) return {{}, 500, NewError(10107135, "Invalid Client field provided.")};
  // Tested before the cast to 32 bits, which would turn 4294967296 into user 0.
  if (cid < 0 || cid > 0xffffffffLL) return {{}, 500, NewError(10107136, "Client not found.")};
  auto [caller, cerr] = db::GetUser(db::DBHandle, static_cast<uint32_t>(cid));
  if (cerr) return {{}, 500, NewError(10107136, "Client not found.")};
  // Applies to every role being assigned, not just to "admin": the caller must hold the admin role
  // or be a super admin.
  if (caller.Role != "admin" && !caller.IsSuperAdmin) {
    return {{}, 403, NewError(10107120, "You are not allowed to assign admin role to users.")};
  }
  // A super admin can be given a first role, but one already held cannot be replaced here.
  if (user.IsSuperAdmin && !user.Role.empty()) {
    return {{}, 403, NewError(10107139, "You are not allowed to change super admin's role.")};
  }
  user.Role = role.Name;
  if (user.Update(db::DBHandle)) return {{}, 500, NewError(10107143, "Could not save role.")};
  StartRolesRecount();
  return {{}, 200, Error()};
}

Result<Empty> roleCtrl::DeAssignRole(const std::string& callerID, uint32_t roleID, uint32_t userID) {
  auto [role, rerr] = db::GetRole(db::DBHandle, roleID);
  if (rerr || role.Name.empty()) return {{}, 404, NewError(10107110, "Role not found.")};
  auto [user, uerr] = db::GetUser(db::DBHandle, userID);
  if (uerr || user.Username.empty() || user.Username == confs::Conf.QuenlorUsername) {
    return {{}, 404, NewError(10107111, "User not found.")};
  }
  if (user.Role != role.Name) return {{}, 409, NewError(10107123, "User not assigned to specified role.")};
  int64_t cid = 0;
  if (!utils::ParseDecimal(callerID, &cid)) return {{}, 500, NewError(10107137, "Invalid Client field provided.")};
  if (cid < 0 || cid > 0xffffffffLL) return {{}, 500, NewError(10107138, "Client not found.")};
  auto [caller, cerr] = db::GetUser(db::DBHandle, static_cast<uint32_t>(cid));
  if (cerr) return {{}, 500, NewError(10107138, "Client not found.")};
  // The admin role is taken away only by a super admin, and only from a user who is not one.
  if (role.Name == "admin" && (!caller.IsSuperAdmin || user.IsSuperAdmin)) {
    return {{}, 403, NewError(10107124, "You are not allowed to de-assign admin role.")};
  }
  // Both halves are needed: a caller may remove the same role from another user, but not from
  // itself.
  if (caller.Role == role.Name && caller.ID == user.ID) {
    return {{}, 403, NewError(10107140, "User cannot deassign role from itself.")};
  }
  user.Role.clear();
  if (user.Update(db::DBHandle)) return {{}, 500, NewError(10107143, "Could not save role.")};
  StartRolesRecount();
  return {{}, 200, Error()};
}

Result<Empty> roleCtrl::EnableRole(uint32_t id) {
  auto [row, err] = db::GetRole(db::DBHandle, id);
  if (err || row.Name.empty()) return {{}, 404, NewError(10107112, "Role not found.")};
  row.Status = "enabled";
  if (row.Update(db::DBHandle)) return {{}, 500, NewError(10107143, "Could not save role.")};
  return {{}, 200, Error()};
}

Result<Empty> roleCtrl::DisableRole(uint32_t id) {
  auto [row, err] = db::GetRole(db::DBHandle, id);
  if (err || row.Name.empty()) return {{}, 404, NewError(10107113, "Role not found.")};
  if (row.Name == "admin") return {{}, 403, NewError(10107127, "Role is not allowed to be disabled.")};
  row.Status = "disabled";
  if (row.Update(db::DBHandle)) return {{}, 500, NewError(10107143, "Could not save role.")};
  return {{}, 200, Error()};
}

// --- user counts ---------------------------------------------------------------------------

utils::Error writeRoleNumberUsers(uint32_t roleID, uint32_t count) {
  // Sets the count column alone, so a recount running beside EnableRole or DisableRole cannot
  // write back an old status. A role soft-deleted since the recount read it is left untouched.
  sql::Error e = db::DBHandle.Exec(
      "UPDATE `roles` SET `number_users` = ? WHERE `id` = ? AND `deleted_at` IS NULL", {count, roleID});
  return db::ErrorStruct::ErrUpdate(e, "roles");
}

void updateRolesNumberUsers() {
  auto [roles, err] = db::GetRoles(db::DBHandle);
  for (const auto& r : roles) {
    auto [users, uerr] = db::GetUsersByRole(db::DBHandle, r.Name);
    uint32_t n = static_cast<uint32_t>(users.size());
    // With 3 stored and 4 users found, 4 is written; with 4 stored, nothing is.
    if (n != r.NumberUsers) writeRoleNumberUsers(r.ID, n);
  }
}

namespace {

// One recount worker: a request made while a recount runs makes it go round once more, so the
// last change is always counted and recounts do not pile up. It is stopped and joined when the
// process ends, before the database handle it uses is destroyed.
class RecountWorker {
 public:
  // The thread is started by the first request, under the lock, so two callers cannot both start
  // one. Three requests during one recount set the same flag and lead to one further round.
  void Request() {
    std::lock_guard<std::mutex> lock(mx_);
    pending_ = true;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    cv_.notify_one();
  }
  ~RecountWorker() {
    {
      // The lock must be released before the join: run() has to take it again to leave its wait,
      // so holding it here would deadlock.
      std::lock_guard<std::mutex> lock(mx_);
      stopping_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mx_);
    for (;;) {
      cv_.wait(lock, [this] { return pending_ || stopping_; });
      // Tested before pending_, so once the process is ending no further recount begins, even if
      // one was asked for.
      if (stopping_) return;
      // Cleared before the recount, not after it: a request arriving meanwhile sets it again and
      // is not lost.
      pending_ = false;
      // Released during the queries, so that Request() does not make a handler wait for the
      // database.
      lock.unlock();
      updateRolesNumberUsers();
      lock.lock();
    }
  }

  std::mutex mx_;
  std::condition_variable cv_;
  // This flag and stopping_ are read and written only with mx_ held.
  bool pending_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

void StartRolesRecount() {
  // Built at the first call, which the language makes safe between threads, and destroyed at exit
  // before static objects completed earlier.
  static RecountWorker worker;
  worker.Request();
}

}  // namespace models
