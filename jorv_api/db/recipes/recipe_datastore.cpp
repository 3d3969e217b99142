/*
 * Writes and lists the links between a recipe run and its datastores. Create overwrites any
 * CreatedAt the caller set, and Delete is soft, so the row itself stays in the table.
 */
#include "db/recipes/recipe_datastore.hpp"

namespace db {

base::Error RecipeDatastore::Create(Handle& tx) {
  CreatedAt = sql::Now();
  return createRow(tx, *this, "recipe datastore");
}
base::Error RecipeDatastore::Update(Handle& tx) { return saveRow(tx, *this, "recipe datastore"); }
base::Error RecipeDatastore::Delete(Handle& tx) { return softDeleteRow(tx, *this, "recipe datastore"); }

base::Result<std::vector<RecipeDatastore>> GetRecipeDatastoresByRecipeID(Handle& tx, uint32_t recipeID) {
  return getList<RecipeDatastore>(tx, "recipe datastores", "`recipe_id` = ?", "", {recipeID});
}

}  // namespace db
