// Local user accounts.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace db {

struct User : sql::Model {
  static constexpr const char* kTable = "users";

  std::string Username;  // the login name
  std::string Password;  // bcrypt hash in its text form
  std::string Email;
  std::string Role;  // the NAME of the user's role; empty for none
  std::string Company;
  std::string Phone;
  std::string Birthday;
  std::string Token;
  bool IsSuperAdmin = false;
  bool HasChangedCredentials = false;

  template <class V>
  void Fields(V& v) {
    v("Username", Username, {.index = true});
    v("Password", Password);
    v("Email", Email, {.index = true});
    v("Role", Role, {.index = true});
    v("Company", Company);
    v("Phone", Phone);
    v("Birthday", Birthday);
    v("Token", Token);
    v("IsSuperAdmin", IsSuperAdmin);
    v("HasChangedCredentials", HasChangedCredentials);
  }

  base::Error Create(Handle& tx);
  base::Error Update(Handle& tx);  // full save
  base::Error Delete(Handle& tx);  // soft delete
};

base::Result<User> GetUser(Handle& tx, uint32_t id);
base::Result<User> GetUserByEmail(Handle& tx, const std::string& email);
base::Result<User> GetSuperAdminUser(Handle& tx);
base::Result<User> GetUserByUsername(Handle& tx, const std::string& username);
// Newest first.
base::Result<std::vector<User>> GetUsers(Handle& tx);
// Oldest first.
base::Result<std::vector<User>> GetUsersAscending(Handle& tx);
base::Result<std::vector<User>> GetUsersByRole(Handle& tx, const std::string& role);
// The users whose role is not `role` (users without role included).
base::Result<std::vector<User>> GetUsersByNoRole(Handle& tx, const std::string& role);

}  // namespace db
