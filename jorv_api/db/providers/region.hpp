// Cloud regions in which a usable cluster image was found (deleted hard).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace db {

struct Region : sql::Model {
  static constexpr const char* kTable = "regions";

  std::string Name;

  template <class V>
  void Fields(V& v) {
    v("Name", Name);
  }

  utils::Error Create(Handle& tx);
  utils::Error Update(Handle& tx);
  utils::Error Delete(Handle& tx);  // hard
};

// Oldest first.
base::Result<std::vector<Region>> GetAllRegions(Handle& tx);
base::Result<Region> GetRegionByName(Handle& tx, const std::string& name);

}  // namespace db
