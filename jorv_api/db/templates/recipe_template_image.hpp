// The picture of each recipe template.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "db/db.hpp"

namespace db {

struct RecipeTemplateImage : sql::Model {
  static constexpr const char* kTable = "recipe_template_images";

  uint32_t TemplateID = 0;
  std::string ImageName;
  std::string Dimensions;
  int64_t Size = 0;
  std::string Encoding;  // "Base64"

  template <class V>
  void Fields(V& v) {
    v("TemplateID", TemplateID, {.index = true});
    v("ImageName", ImageName);
    v("Dimensions", Dimensions);
    v("Size", Size, {.type = "bigint"});
    v("Encoding", Encoding);
  }

  base::Error Create(Handle& tx);
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);  // hard
};

base::Result<RecipeTemplateImage> GetRecipeTemplateImageByTemplateID(Handle& tx, uint32_t templateID);
// Hard, like every other delete of the template records.
base::Error DeleteRecipeTemplateImageByTemplateID(Handle& tx, uint32_t templateID);

}  // namespace db
