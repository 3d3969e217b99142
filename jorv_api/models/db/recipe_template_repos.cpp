/*
 * Saves, removes and looks up template repositories by ID, name or URL, using one label for all
 * calls.
 */
#include "models/db/recipe_template_repos.hpp"

namespace db {

namespace {
constexpr const char* kWhat = "recipe template repos";
}

utils::Error RecipeTemplateRepos::Create(Handle& tx) { return createRow(tx, *this, kWhat); }
utils::Error RecipeTemplateRepos::Update(Handle& tx) { return saveRow(tx, *this, kWhat); }
// Removes the row itself; this call does nothing about templates that carry the repository's ID.
utils::Error RecipeTemplateRepos::Delete(Handle& tx) { return hardDeleteRow(tx, *this, kWhat); }

std::pair<std::vector<RecipeTemplateRepos>, utils::Error> GetAllRecipeTemplateRepos(Handle& tx) {
  return getListL<RecipeTemplateRepos>(tx, kWhat, "");
}
std::pair<RecipeTemplateRepos, utils::Error> GetRecipeTemplateRepo(Handle& tx, uint32_t id) {
  return getOneL<RecipeTemplateRepos>(tx, kWhat, "`id` = ?", {id}, kLowestID);
}
std::pair<RecipeTemplateRepos, utils::Error> GetRecipeTemplateRepoByName(Handle& tx, const std::string& name) {
  return getOneL<RecipeTemplateRepos>(tx, kWhat, "`name` = ?", {name});
}
// Compares the whole stored text, so the same address written with an extra trailing slash is a
// different value.
std::pair<RecipeTemplateRepos, utils::Error> GetRecipeTemplateRepoByURL(Handle& tx, const std::string& url) {
  return getOneL<RecipeTemplateRepos>(tx, kWhat, "`url` = ?", {url});
}

}  // namespace db
