/*
 * Stores the picture of an installed template and finds or removes it by the template's ID rather
 * than by its own. Row deletes and the delete by template are both hard, so no row is left behind
 * to restore.
 */
#include "db/recipes/recipe_installed_template_image.hpp"

namespace db {

namespace {
// Two blanks before "image": the wording callers and clients see.
constexpr const char* kWhat = "recipe installed template  image";
}  // namespace

base::Error RecipeInstalledTemplateImage::Create(Handle& tx) { return createRow(tx, *this, kWhat); }
base::Error RecipeInstalledTemplateImage::Update(Handle& tx) { return saveRow(tx, *this, kWhat); }
base::Error RecipeInstalledTemplateImage::Delete(Handle& tx) { return hardDeleteRow(tx, *this, kWhat); }

base::Result<RecipeInstalledTemplateImage> GetRecipeInstalledTemplateImageByInstalledTemplateID(
    Handle& tx, uint32_t installedTemplateID) {
  return getOne<RecipeInstalledTemplateImage>(tx, kWhat, "`installed_template_id` = ?", {installedTemplateID},
                                              kLowestID);
}
base::Error DeleteRecipeInstalledTemplateImageByInstalledTemplateID(Handle& tx, uint32_t installedTemplateID) {
  // The name is spelled out with a single blank here, so this error text differs from the others,
  // which use kWhat. Changing kWhat does not change it.
  return hardDeleteWhere<RecipeInstalledTemplateImage>(tx, "recipe installed template image",
                                                       "`installed_template_id` = ?", {installedTemplateID});
}

}  // namespace db
