/*
 * Reads and writes recipe templates through the shared row helpers, on the caller's handle.
 * Lookups by ID, name or prefix return one template, the others a list, apart from the reserved
 * lookup by name. Helpers ending in L differ from the plain ones in the wording of their errors,
 * so swapping them changes what callers see.
 */
#include "db/templates/recipe_template.hpp"

namespace db {

namespace {
constexpr const char* kWhat = "recipe template";
}

base::Error RecipeTemplate::Create(Handle& tx) { return createRow(tx, *this, kWhat); }
base::Error RecipeTemplate::Update(Handle& tx) { return saveRow(tx, *this, kWhat); }
base::Error RecipeTemplate::Delete(Handle& tx) { return hardDeleteRow(tx, *this, kWhat); }

base::Result<std::vector<RecipeTemplate>> GetAllRecipeTemplates(Handle& tx) {
  // The empty condition selects every template, hidden and reserved ones included.
  return getListL<RecipeTemplate>(tx, kWhat, "", "`created_at` DESC");
}
base::Result<RecipeTemplate> GetRecipeTemplate(Handle& tx, uint32_t id) {
  return getOne<RecipeTemplate>(tx, kWhat, "`id` = ?", {id}, kLowestID);
}
base::Result<RecipeTemplate> GetRecipeTemplateByName(Handle& tx, const std::string& name) {
  return getOne<RecipeTemplate>(tx, kWhat, "`name` = ?", {name}, kLowestID);
}
base::Result<RecipeTemplate> GetRecipeTemplateByPrefix(Handle& tx, const std::string& prefix) {
  return getOne<RecipeTemplate>(tx, kWhat, "`prefix` = ?", {prefix}, kLowestID);
}
base::Result<std::vector<RecipeTemplate>> GetRecipeTemplatesReserved(Handle& tx) {
  return getListL<RecipeTemplate>(tx, "recipe templates", "`is_reserved` = ?", "", {true});
}
base::Result<RecipeTemplate> GetRecipeTemplateReservedByName(Handle& tx, const std::string& name) {
  // A template of that name that is not reserved counts as missing. The flag is bound first
  // because its placeholder comes first.
  return getOneL<RecipeTemplate>(tx, kWhat, "`is_reserved` = ? AND `name` = ?", {true, name});
}
base::Result<std::vector<RecipeTemplate>> GetRecipeTemplatesByRepository(Handle& tx,
                                                                                   uint32_t repositoryID) {
  // Templates without a repository hold NULL here and never match, not even for 0.
  return getListL<RecipeTemplate>(tx, kWhat, "`repository_id` = ?", "", {repositoryID});
}

}  // namespace db
