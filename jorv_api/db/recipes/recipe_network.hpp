// The networks a recipe run created.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace db {

struct RecipeNetwork : sql::Model {
  static constexpr const char* kTable = "recipe_networks";

  uint32_t RecipeID = 0;
  uint32_t NetworkID = 0;

  template <class V>
  void Fields(V& v) {
    v("RecipeID", RecipeID, {.index = true});
    v("NetworkID", NetworkID, {.index = true});
  }

  base::Error Create(Handle& tx);  // CreatedAt set to now first
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);
};

base::Result<std::vector<RecipeNetwork>> GetRecipeNetworksByRecipeID(Handle& tx, uint32_t recipeID);

}  // namespace db
