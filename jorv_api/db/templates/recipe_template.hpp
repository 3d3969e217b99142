// The recipe templates of the library. Names and prefixes are unique; deletes are hard.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace db {

struct RecipeTemplate : sql::Model {
  static constexpr const char* kTable = "recipe_templates";

  std::string Name;
  std::string Description;
  std::string Version;
  std::string Category;
  std::string Prefix;  // the template's folder name on disk
  bool IsReserved = false;  // came from a repository (read-only)
  std::string CreatedBy;    // the role that created it
  bool IsHidden = false;
  std::string Hash;
  std::optional<uint32_t> RepositoryID;

  template <class V>
  void Fields(V& v) {
    v("Name", Name, {.index_name = "idx_recipe_template_name", .unique = true});
    v("Description", Description, {.type = "text"});
    v("Version", Version);
    v("Category", Category);
    v("Prefix", Prefix, {.index_name = "idx_recipe_template_prefix", .unique = true});
    v("IsReserved", IsReserved);
    v("CreatedBy", CreatedBy);
    v("IsHidden", IsHidden);
    v("Hash", Hash);
    v("RepositoryID", RepositoryID, {.index = true});
  }

  base::Error Create(Handle& tx);
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);  // hard
};

// Newest first.
base::Result<std::vector<RecipeTemplate>> GetAllRecipeTemplates(Handle& tx);
base::Result<RecipeTemplate> GetRecipeTemplate(Handle& tx, uint32_t id);
base::Result<RecipeTemplate> GetRecipeTemplateByName(Handle& tx, const std::string& name);
base::Result<RecipeTemplate> GetRecipeTemplateByPrefix(Handle& tx, const std::string& prefix);
base::Result<std::vector<RecipeTemplate>> GetRecipeTemplatesReserved(Handle& tx);
// Fails with the list wording, a missing row included.
base::Result<RecipeTemplate> GetRecipeTemplateReservedByName(Handle& tx, const std::string& name);
base::Result<std::vector<RecipeTemplate>> GetRecipeTemplatesByRepository(Handle& tx,
                                                                                   uint32_t repositoryID);

}  // namespace db
