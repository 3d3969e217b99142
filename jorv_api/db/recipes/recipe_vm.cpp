#include "db/recipes/recipe_vm.hpp"

namespace db {

utils::Error RecipeVM::Create(Handle& tx) {
  CreatedAt = sql::Now();
  return createRow(tx, *this, "recipe vm");
}
utils::Error RecipeVM::Update(Handle& tx) { return saveRow(tx, *this, "recipe vm"); }
utils::Error RecipeVM::Delete(Handle& tx) { return softDeleteRow(tx, *this, "recipe vm"); }

base::Result<std::vector<RecipeVM>> GetRecipeVMs(Handle& tx, uint32_t recipeID) {
  return getList<RecipeVM>(tx, "recipe vm", "`recipe_id` = ?", "", {recipeID});
}
utils::Error DeleteRecipesVMByRecipeID(Handle& tx, uint32_t recipeID) {
  return softDeleteWhere<RecipeVM>(tx, "RecipeVM", "`recipe_id` = ?", {recipeID});
}

}  // namespace db
