/*
 * Stores recipes and finds them by ID, cluster, installed template or latest recipe, through the
 * shared row helpers. Deletes are soft. Error texts say "recipe" when a single record is written
 * and "recipes" for lookups and the delete by cluster.
 */
#include "db/recipes/recipe.hpp"

namespace db {

base::Error Recipe::Create(Handle& tx) { return createRow(tx, *this, "recipe"); }
base::Error Recipe::Update(Handle& tx) { return saveRow(tx, *this, "recipe"); }
base::Error Recipe::Delete(Handle& tx) { return softDeleteRow(tx, *this, "recipe"); }

base::Result<Recipe> GetRecipe(Handle& tx, uint32_t id) {
  return getOne<Recipe>(tx, "recipes", "`id` = ?", {id}, kLowestID);
}
base::Result<std::vector<Recipe>> GetRecipesByClusterID(Handle& tx, uint32_t clusterID) {
  // Uses the generic finder by cluster, but passes ErrIsEmpty so that a failed read gets that
  // wording instead of the finder's default.
  return FindByCluster<Recipe>(tx, clusterID, "recipes", &ErrorStruct::ErrIsEmpty);
}
base::Error DeleteRecipesByClusterID(Handle& tx, uint32_t clusterID) {
  return softDeleteWhere<Recipe>(tx, "recipes", "`cluster_id` = ?", {clusterID});
}
base::Result<std::vector<Recipe>> GetRecipesByRecipeInstalledTemplateID(Handle& tx,
                                                                                  uint32_t installedTemplateID) {
  // The parameter is the installed template's ID, while the column it is compared with is
  // template_id.
  return getList<Recipe>(tx, "recipes", "`template_id` = ?", "", {installedTemplateID});
}
base::Result<std::vector<Recipe>> GetRecipesByLatestRecipeId(Handle& tx, uint32_t recipeID) {
  return getList<Recipe>(tx, "recipes", "`latest_recipe_id` = ?", "", {recipeID});
}

}  // namespace db
