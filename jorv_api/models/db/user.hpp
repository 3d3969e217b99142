// Local user accounts.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "models/db/db.hpp"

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

  utils::Error Create(Handle& tx);
  utils::Error Update(Handle& tx);  // full save
  utils::Error Delete(Handle& tx);  // soft delete
};

std::pair<User, utils::Error> GetUser(Handle& tx, uint32_t id);
std::pair<User, utils::Error> GetUserByEmail(Handle& tx, const std::string& email);
std::pair<User, utils::Error> GetSuperAdminUser(Handle& tx);
std::pair<User, utils::Error> GetUserByUsername(Handle& tx, const std::string& username);
// Newest first.
std::pair<std::vector<User>, utils::Error> GetUsers(Handle& tx);
// Oldest first.
std::pair<std::vector<User>, utils::Error> GetUsersAscending(Handle& tx);
std::pair<std::vector<User>, utils::Error> GetUsersByRole(Handle& tx, const std::string& role);
// The users whose role is not `role` (users without role included).
std::pair<std::vector<User>, utils::Error> GetUsersByNoRole(Handle& tx, const std::string& role);

}  // namespace db
