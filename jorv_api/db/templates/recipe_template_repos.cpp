/*
 * Stores and finds the repository rows by handing each operation to the shared row helpers, with
 * kWhat as the common label. Writes pass the object itself; the single-row reads pass a condition
 * whose value is bound to its placeholder, so quotes in a name or URL stay data.
 */
#include "db/templates/recipe_template_repos.hpp"

namespace db {

namespace {
constexpr const char* kWhat = "recipe template repos";
}

base::Error RecipeTemplateRepos::Create(Handle& tx) { return createRow(tx, *this, kWhat); }
base::Error RecipeTemplateRepos::Update(Handle& tx) { return saveRow(tx, *this, kWhat); }
base::Error RecipeTemplateRepos::Delete(Handle& tx) { return hardDeleteRow(tx, *this, kWhat); }

base::Result<std::vector<RecipeTemplateRepos>> GetAllRecipeTemplateRepos(Handle& tx) {
  return getListL<RecipeTemplateRepos>(tx, kWhat, "");
}
base::Result<RecipeTemplateRepos> GetRecipeTemplateRepo(Handle& tx, uint32_t id) {
  // Only this single-row read passes kLowestID; the name and URL reads leave that argument out.
  return getOneL<RecipeTemplateRepos>(tx, kWhat, "`id` = ?", {id}, kLowestID);
}
base::Result<RecipeTemplateRepos> GetRecipeTemplateRepoByName(Handle& tx, const std::string& name) {
  return getOneL<RecipeTemplateRepos>(tx, kWhat, "`name` = ?", {name});
}
base::Result<RecipeTemplateRepos> GetRecipeTemplateRepoByURL(Handle& tx, const std::string& url) {
  return getOneL<RecipeTemplateRepos>(tx, kWhat, "`url` = ?", {url});
}

}  // namespace db
