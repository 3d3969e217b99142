/*
 * Writes, lists and removes the links between a recipe run and its virtual machines. Create sets
 * CreatedAt itself; both deletes are soft, one for a single row and one for all links of a run.
 */
#include "db/recipes/recipe_vm.hpp"

namespace db {

base::Error RecipeVM::Create(Handle& tx) {
  CreatedAt = sql::Now();
  return createRow(tx, *this, "recipe vm");
}
base::Error RecipeVM::Update(Handle& tx) { return saveRow(tx, *this, "recipe vm"); }
base::Error RecipeVM::Delete(Handle& tx) { return softDeleteRow(tx, *this, "recipe vm"); }

base::Result<std::vector<RecipeVM>> GetRecipeVMs(Handle& tx, uint32_t recipeID) {
  return getList<RecipeVM>(tx, "recipe vm", "`recipe_id` = ?", "", {recipeID});
}
base::Error DeleteRecipesVMByRecipeID(Handle& tx, uint32_t recipeID) {
  return softDeleteWhere<RecipeVM>(tx, "RecipeVM", "`recipe_id` = ?", {recipeID});
}

}  // namespace db
