// The datastores a recipe run created.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace db {

struct RecipeDatastore : sql::Model {
  static constexpr const char* kTable = "recipe_datastores";

  uint32_t RecipeID = 0;
  uint32_t DatastoreID = 0;

  template <class V>
  void Fields(V& v) {
    v("RecipeID", RecipeID, {.index = true});
    v("DatastoreID", DatastoreID, {.index = true});
  }

  base::Error Create(Handle& tx);  // CreatedAt set to now first
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);
};

base::Result<std::vector<RecipeDatastore>> GetRecipeDatastoresByRecipeID(Handle& tx, uint32_t recipeID);

}  // namespace db
