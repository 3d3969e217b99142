// The copies of template descriptions that recipe runs use (deleted hard).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace db {

struct RecipeInstalledTemplate : sql::Model {
  static constexpr const char* kTable = "recipe_installed_templates";

  std::string Name;
  std::string Description;
  std::string Version;
  std::string Category;
  std::string RecipePrefix;

  template <class V>
  void Fields(V& v) {
    v("Name", Name, {.index = true});
    v("Description", Description, {.type = "text"});
    v("Version", Version);
    v("Category", Category);
    v("RecipePrefix", RecipePrefix);
  }

  base::Error Create(Handle& tx);
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);  // hard
};

base::Result<RecipeInstalledTemplate> GetRecipeInstalledTemplate(Handle& tx, uint32_t id);
// One row; fails with the list wording, a missing row included.
base::Result<RecipeInstalledTemplate> GetRecipeInstalledTemplatesByID(Handle& tx, uint32_t id);
base::Result<RecipeInstalledTemplate> GetRecipeInstalledTemplateByNameAndVersion(
    Handle& tx, const std::string& name, const std::string& version);
// Every live row with only its ID read.
base::Result<std::vector<RecipeInstalledTemplate>> GetRecipesInstalledTemplateGroupedByID(Handle& tx);

}  // namespace db
