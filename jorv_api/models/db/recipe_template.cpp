/*
 * Saves, removes and looks up recipe templates by ID, name, prefix, repository or reserved flag.
 * Conditions and values go to the shared row helpers, which return the result paired with an
 * error.
 */
#include "models/db/recipe_template.hpp"

namespace db {

namespace {
constexpr const char* kWhat = "recipe template";
}

utils::Error RecipeTemplate::Create(Handle& tx) { return createRow(tx, *this, kWhat); }
utils::Error RecipeTemplate::Update(Handle& tx) { return saveRow(tx, *this, kWhat); }
// Uses hardDeleteRow, unlike instances, networks and nodes, so the row cannot be brought back by
// clearing a deletion mark.
utils::Error RecipeTemplate::Delete(Handle& tx) { return hardDeleteRow(tx, *this, kWhat); }

// The empty condition applies no filter of its own; the newest templates come first.
std::pair<std::vector<RecipeTemplate>, utils::Error> GetAllRecipeTemplates(Handle& tx) {
  return getListL<RecipeTemplate>(tx, kWhat, "", "`created_at` DESC");
}
std::pair<RecipeTemplate, utils::Error> GetRecipeTemplate(Handle& tx, uint32_t id) {
  return getOne<RecipeTemplate>(tx, kWhat, "`id` = ?", {id}, kLowestID);
}
// kLowestID settles which row is returned when several templates share the name, so repeated calls
// agree.
std::pair<RecipeTemplate, utils::Error> GetRecipeTemplateByName(Handle& tx, const std::string& name) {
  return getOne<RecipeTemplate>(tx, kWhat, "`name` = ?", {name}, kLowestID);
}
std::pair<RecipeTemplate, utils::Error> GetRecipeTemplateByPrefix(Handle& tx, const std::string& prefix) {
  return getOne<RecipeTemplate>(tx, kWhat, "`prefix` = ?", {prefix}, kLowestID);
}
std::pair<std::vector<RecipeTemplate>, utils::Error> GetRecipeTemplatesReserved(Handle& tx) {
  return getListL<RecipeTemplate>(tx, "recipe templates", "`is_reserved` = ?", "", {true});
}
// The values follow the question marks, the flag first and then the name. A template with this
// name that is not reserved is not matched.
std::pair<RecipeTemplate, utils::Error> GetRecipeTemplateReservedByName(Handle& tx, const std::string& name) {
  return getOneL<RecipeTemplate>(tx, kWhat, "`is_reserved` = ? AND `name` = ?", {true, name});
}
// An ID from the repositories table selects the templates, with no order requested.
std::pair<std::vector<RecipeTemplate>, utils::Error> GetRecipeTemplatesByRepository(Handle& tx,
                                                                                   uint32_t repositoryID) {
  return getListL<RecipeTemplate>(tx, kWhat, "`repository_id` = ?", "", {repositoryID});
}

}  // namespace db
