/*
 * Stores and finds users by handing a condition, its values and an error label to the shared row
 * helpers. Create stamps the creation time that the two full lists sort by, in opposite
 * directions.
 */
#include "db/accounts/user.hpp"

namespace db {

base::Error User::Create(Handle& tx) {
  CreatedAt = sql::Now();
  return createRow(tx, *this, "users");
}
base::Error User::Update(Handle& tx) { return saveRow(tx, *this, "users"); }
base::Error User::Delete(Handle& tx) { return softDeleteRow(tx, *this, "users"); }

base::Result<User> GetUser(Handle& tx, uint32_t id) {
  return getOne<User>(tx, "users", "`id` = ?", {id});
}
base::Result<User> GetUserByEmail(Handle& tx, const std::string& email) {
  return getOne<User>(tx, "users", "`email` = ?", {email});
}
base::Result<User> GetSuperAdminUser(Handle& tx) {
  // The label "user" only shapes the error text, "DB: Could not find user: record not found",
  // which the tests pin.
  return getOne<User>(tx, "user", "`is_super_admin` = ?", {true});
}
base::Result<User> GetUserByUsername(Handle& tx, const std::string& username) {
  return getOne<User>(tx, "users", "`username` = ?", {username});
}
base::Result<std::vector<User>> GetUsers(Handle& tx) {
  return getList<User>(tx, "users", "", "`created_at` DESC");
}
base::Result<std::vector<User>> GetUsersAscending(Handle& tx) {
  return getList<User>(tx, "users", "", "`created_at` ASC");
}
base::Result<std::vector<User>> GetUsersByRole(Handle& tx, const std::string& role) {
  return getList<User>(tx, "users", "`role` = ?", "", {role});
}
base::Result<std::vector<User>> GetUsersByNoRole(Handle& tx, const std::string& role) {
  // Keeps users whose role is the empty string. A NULL role would not match, since in SQL NOT
  // (NULL = 'admin') is NULL.
  return getList<User>(tx, "users", "NOT (`role` = ?)", "", {role});
}

}  // namespace db
