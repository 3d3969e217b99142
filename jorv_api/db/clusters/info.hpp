// Named values of the server itself ("UUID", "domain", "MapBoxToken", "MapBoxTokenID").
#pragma once

#include <string>
#include <utility>

#include "db/db.hpp"

namespace db {

struct Info : sql::Model {
  static constexpr const char* kTable = "infos";

  std::string Name;
  std::string Value;

  template <class V>
  void Fields(V& v) {
    v("Name", Name);
    v("Value", Value);
  }

  base::Error Create(Handle& tx);
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);
};

base::Result<Info> GetInfoValueByName(Handle& tx, const std::string& name);

}  // namespace db
