// The copies of template descriptions that recipe runs use (deleted hard).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "models/db/db.hpp"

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

  utils::Error Create(Handle& tx);
  utils::Error Update(Handle& tx);
  utils::Error Delete(Handle& tx);  // hard
};

std::pair<RecipeInstalledTemplate, utils::Error> GetRecipeInstalledTemplate(Handle& tx, uint32_t id);
// One row; fails with the list wording, a missing row included.
std::pair<RecipeInstalledTemplate, utils::Error> GetRecipeInstalledTemplatesByID(Handle& tx, uint32_t id);
std::pair<RecipeInstalledTemplate, utils::Error> GetRecipeInstalledTemplateByNameAndVersion(
    Handle& tx, const std::string& name, const std::string& version);
// Every live row with only its ID read.
std::pair<std::vector<RecipeInstalledTemplate>, utils::Error> GetRecipesInstalledTemplateGroupedByID(Handle& tx);

}  // namespace db
