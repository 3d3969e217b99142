// The repositories from which read-only recipe templates are synchronised (deleted hard).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "db/enabled_state.hpp"

namespace db {

struct RecipeTemplateRepos : sql::Model {
  static constexpr const char* kTable = "recipe_template_repos";

  std::string Name;
  std::string URL;
  std::string Status;  // "enabled" or "disabled": see State()

  template <class V>
  void Fields(V& v) {
    v("Name", Name, {.index = true});
    v("URL", URL);
    v("Status", Status);
  }

  EnabledState State() const { return ParseEnabledState(Status); }
  void SetState(EnabledState s) { Status = EnabledStateText(s); }

  base::Error Create(Handle& tx);
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);  // hard
};

// The reads fail with the list wording, a missing row included.
base::Result<std::vector<RecipeTemplateRepos>> GetAllRecipeTemplateRepos(Handle& tx);
base::Result<RecipeTemplateRepos> GetRecipeTemplateRepo(Handle& tx, uint32_t id);
base::Result<RecipeTemplateRepos> GetRecipeTemplateRepoByName(Handle& tx, const std::string& name);
base::Result<RecipeTemplateRepos> GetRecipeTemplateRepoByURL(Handle& tx, const std::string& url);

}  // namespace db
