/*
 * Stores and finds the template copies that runs refer to, mostly through the shared row helpers
 * with one common name for error texts. The ID listing is the exception: it runs its own SQL and
 * fills the result row by row.
 */
#include "db/recipes/recipe_installed_template.hpp"

namespace db {

namespace {
constexpr const char* kWhat = "recipe installed template";
}

base::Error RecipeInstalledTemplate::Create(Handle& tx) { return createRow(tx, *this, kWhat); }
base::Error RecipeInstalledTemplate::Update(Handle& tx) { return saveRow(tx, *this, kWhat); }
base::Error RecipeInstalledTemplate::Delete(Handle& tx) { return hardDeleteRow(tx, *this, kWhat); }

base::Result<RecipeInstalledTemplate> GetRecipeInstalledTemplate(Handle& tx, uint32_t id) {
  return getOne<RecipeInstalledTemplate>(tx, kWhat, "`id` = ?", {id}, kLowestID);
}
base::Result<RecipeInstalledTemplate> GetRecipeInstalledTemplatesByID(Handle& tx, uint32_t id) {
  return getOneL<RecipeInstalledTemplate>(tx, kWhat, "`id` = ?", {id});
}
base::Result<RecipeInstalledTemplate> GetRecipeInstalledTemplateByNameAndVersion(
    Handle& tx, const std::string& name, const std::string& version) {
  return getOne<RecipeInstalledTemplate>(tx, kWhat, "`name` = ? AND `version` = ?", {name, version}, kLowestID);
}
base::Result<std::vector<RecipeInstalledTemplate>> GetRecipesInstalledTemplateGroupedByID(Handle& tx) {
  std::vector<RecipeInstalledTemplate> out;
  // The raw query has to state the deleted_at condition itself. Grouping by the key leaves one
  // group for each row.
  base::Error e = tx.Query(
      "SELECT `id` FROM `recipe_installed_templates` WHERE `deleted_at` IS NULL GROUP BY `id`", {},
      [&](const sql::Row& r) {
        // Only ID is filled, so an element is not a full record to save back.
        RecipeInstalledTemplate t;
        t.ID = static_cast<uint32_t>(r.UInt(0));
        out.push_back(std::move(t));
      });
  // Rows read before a failure are dropped, so an error never comes with a partial list.
  if (e) out.clear();
  return {std::move(out), ErrorStruct::ErrNotFound(e, "recipes installed template")};
}

}  // namespace db
