// The pictures of the installed templates (deleted hard).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "db/db.hpp"

namespace db {

// Holds a template's picture as text in the row itself, tied to its template by
// InstalledTemplateID. The index on that ID serves the lookup and the delete, which both go by
// template.
struct RecipeInstalledTemplateImage : sql::Model {
  static constexpr const char* kTable = "recipe_installed_template_images";

  uint32_t InstalledTemplateID = 0;
  std::string Image;  // "data:image/<ext>;base64,..."
  std::string Dimensions;
  int64_t Size = 0;
  std::string Encoding;

  template <class V>
  void Fields(V& v) {
    v("InstalledTemplateID", InstalledTemplateID, {.index = true});
    // A plain text column ends at 65,535 bytes, which base64 fills with about 48 KB of picture
    // data; mediumtext reaches 16 MB.
    v("Image", Image, {.type = "mediumtext"});
    v("Dimensions", Dimensions);
    v("Size", Size, {.type = "bigint"});
    v("Encoding", Encoding);
  }

  base::Error Create(Handle& tx);
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);  // hard
};

base::Result<RecipeInstalledTemplateImage> GetRecipeInstalledTemplateImageByInstalledTemplateID(
    Handle& tx, uint32_t installedTemplateID);
// Hard: soft-deleted rows included.
base::Error DeleteRecipeInstalledTemplateImageByInstalledTemplateID(Handle& tx, uint32_t installedTemplateID);

}  // namespace db
