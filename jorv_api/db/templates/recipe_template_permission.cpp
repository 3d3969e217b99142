/*
 * Stores which roles have a permission row for a recipe template. Rows can be listed or removed by
 * template, removed by role, or looked up by the pair of both. All deletes are hard, and errors
 * use the singular label for one record and the plural for lists and bulk deletes.
 */
#include "db/templates/recipe_template_permission.hpp"

namespace db {

namespace {
constexpr const char* kWhat = "recipe template permission";
constexpr const char* kWhats = "recipe template permissions";
}  // namespace

base::Error RecipeTemplatePermission::Create(Handle& tx) { return createRow(tx, *this, kWhat); }
base::Error RecipeTemplatePermission::Update(Handle& tx) { return saveRow(tx, *this, kWhat); }
base::Error RecipeTemplatePermission::Delete(Handle& tx) { return hardDeleteRow(tx, *this, kWhat); }

base::Error DeleteRecipeTemplatePermissionsByTemplateID(Handle& tx, uint32_t templateID) {
  return hardDeleteWhere<RecipeTemplatePermission>(tx, kWhats, "`template_id` = ?", {templateID});
}
base::Result<std::vector<RecipeTemplatePermission>> GetRecipeTemplatePermissionsByTemplateID(Handle& tx,
                                                                                         uint32_t templateID) {
  return getList<RecipeTemplatePermission>(tx, kWhats, "`template_id` = ?", "", {templateID});
}
base::Result<RecipeTemplatePermission> GetRecipeTemplatePermissionByTemplateIDAndRole(
    Handle& tx, uint32_t templateID, const std::string& role) {
  // If the pair occurs more than once, the row with the lowest ID is returned.
  return getOne<RecipeTemplatePermission>(tx, kWhat, "`template_id` = ? AND `role` = ?", {templateID, role},
                                          kLowestID);
}
base::Error DeleteRecipeTemplatePermissionsByRole(Handle& tx, const std::string& role) {
  // Has no template condition, so the role loses its rows on every template at once.
  return hardDeleteWhere<RecipeTemplatePermission>(tx, kWhats, "`role` = ?", {role});
}

}  // namespace db
