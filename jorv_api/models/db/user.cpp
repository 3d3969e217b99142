/*
 * Stores user accounts and reads them by ID, email, username, role or super admin flag. Single
 * reads give one user, the others lists, of which only the two full listings ask for an order.
 */
#include "models/db/user.hpp"

namespace db {

utils::Error User::Create(Handle& tx) {
  // Set on each create, replacing whatever the caller left in the field.
  CreatedAt = sql::Now();
  return createRow(tx, *this, "users");
}
utils::Error User::Update(Handle& tx) { return saveRow(tx, *this, "users"); }
utils::Error User::Delete(Handle& tx) { return softDeleteRow(tx, *this, "users"); }

std::pair<User, utils::Error> GetUser(Handle& tx, uint32_t id) {
  return getOne<User>(tx, "users", "`id` = ?", {id});
}
std::pair<User, utils::Error> GetUserByEmail(Handle& tx, const std::string& email) {
  return getOne<User>(tx, "users", "`email` = ?", {email});
}
std::pair<User, utils::Error> GetSuperAdminUser(Handle& tx) {
  return getOne<User>(tx, "user", "`is_super_admin` = ?", {true});
}
std::pair<User, utils::Error> GetUserByUsername(Handle& tx, const std::string& username) {
  return getOne<User>(tx, "users", "`username` = ?", {username});
}
std::pair<std::vector<User>, utils::Error> GetUsers(Handle& tx) {
  return getList<User>(tx, "users", "", "`created_at` DESC");
}
std::pair<std::vector<User>, utils::Error> GetUsersAscending(Handle& tx) {
  return getList<User>(tx, "users", "", "`created_at` ASC");
}
std::pair<std::vector<User>, utils::Error> GetUsersByRole(Handle& tx, const std::string& role) {
  return getList<User>(tx, "users", "`role` = ?", "", {role});
}
std::pair<std::vector<User>, utils::Error> GetUsersByNoRole(Handle& tx, const std::string& role) {
  // A user without a role holds an empty string, which differs from a named role and is therefore
  // listed. Passing an empty role turns this round and leaves those users out.
  return getList<User>(tx, "users", "NOT (`role` = ?)", "", {role});
}

}  // namespace db
