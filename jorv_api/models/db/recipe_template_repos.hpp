// The repositories from which read-only recipe templates are synchronised (deleted hard).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "models/db/db.hpp"

namespace db {

struct RecipeTemplateRepos : sql::Model {
  static constexpr const char* kTable = "recipe_template_repos";

  std::string Name;
  std::string URL;
  std::string Status;  // "enabled" or "disabled"

  template <class V>
  void Fields(V& v) {
    v("Name", Name, {.index = true});
    v("URL", URL);
    v("Status", Status);
  }

  utils::Error Create(Handle& tx);
  utils::Error Update(Handle& tx);
  utils::Error Delete(Handle& tx);  // hard
};

// The reads fail with the list wording, a missing row included.
std::pair<std::vector<RecipeTemplateRepos>, utils::Error> GetAllRecipeTemplateRepos(Handle& tx);
std::pair<RecipeTemplateRepos, utils::Error> GetRecipeTemplateRepo(Handle& tx, uint32_t id);
std::pair<RecipeTemplateRepos, utils::Error> GetRecipeTemplateRepoByName(Handle& tx, const std::string& name);
std::pair<RecipeTemplateRepos, utils::Error> GetRecipeTemplateRepoByURL(Handle& tx, const std::string& url);

}  // namespace db
