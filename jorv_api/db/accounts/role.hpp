// Roles, referred to by name from users and by ID from resource-group permissions.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace db {

struct Role : sql::Model {
  static constexpr const char* kTable = "roles";

  std::string Name;    // "admin" is reserved
  std::string Status;  // "enabled" or "disabled"
  uint32_t NumberUsers = 0;
  std::string Permissions;  // kept empty

  template <class V>
  void Fields(V& v) {
    v("Name", Name, {.index = true});
    v("Status", Status);
    v("NumberUsers", NumberUsers);
    v("Permissions", Permissions);
  }

  utils::Error Create(Handle& tx);
  utils::Error Update(Handle& tx);
  utils::Error Delete(Handle& tx);
};

base::Result<Role> GetRole(Handle& tx, uint32_t id);
base::Result<Role> GetRoleByName(Handle& tx, const std::string& name);
// Newest first.
base::Result<std::vector<Role>> GetRoles(Handle& tx);

}  // namespace db
