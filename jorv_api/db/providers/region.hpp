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

  base::Error Create(Handle& tx);
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);  // hard
};

// Oldest first.
base::Result<std::vector<Region>> GetAllRegions(Handle& tx);
base::Result<Region> GetRegionByName(Handle& tx, const std::string& name);

}  // namespace db
