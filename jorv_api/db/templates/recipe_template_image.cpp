/*
 * Stores the picture record of a recipe template and finds or removes it by template ID, through
 * the shared row helpers.
 */
#include "db/templates/recipe_template_image.hpp"

namespace db {

namespace {
constexpr const char* kWhat = "recipe template image";
}

base::Error RecipeTemplateImage::Create(Handle& tx) { return createRow(tx, *this, kWhat); }
base::Error RecipeTemplateImage::Update(Handle& tx) { return saveRow(tx, *this, kWhat); }
base::Error RecipeTemplateImage::Delete(Handle& tx) { return hardDeleteRow(tx, *this, kWhat); }

base::Result<RecipeTemplateImage> GetRecipeTemplateImageByTemplateID(Handle& tx, uint32_t templateID) {
  // The index on the template ID is not unique, so the lowest ID decides if a template has several
  // rows.
  return getOne<RecipeTemplateImage>(tx, kWhat, "`template_id` = ?", {templateID}, kLowestID);
}
base::Error DeleteRecipeTemplateImageByTemplateID(Handle& tx, uint32_t templateID) {
  return hardDeleteWhere<RecipeTemplateImage>(tx, kWhat, "`template_id` = ?", {templateID});
}

}  // namespace db
