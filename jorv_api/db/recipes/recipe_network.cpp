/*
 * Writes and lists the links between a recipe run and its networks. Create stamps CreatedAt
 * itself, whatever the caller put there, and Delete only marks the row as deleted.
 */
#include "db/recipes/recipe_network.hpp"

namespace db {

base::Error RecipeNetwork::Create(Handle& tx) {
  CreatedAt = sql::Now();
  return createRow(tx, *this, "recipe network");
}
base::Error RecipeNetwork::Update(Handle& tx) { return saveRow(tx, *this, "recipe network"); }
base::Error RecipeNetwork::Delete(Handle& tx) { return softDeleteRow(tx, *this, "recipe network"); }

base::Result<std::vector<RecipeNetwork>> GetRecipeNetworksByRecipeID(Handle& tx, uint32_t recipeID) {
  return getList<RecipeNetwork>(tx, "recipe networks", "`recipe_id` = ?", "", {recipeID});
}

}  // namespace db
