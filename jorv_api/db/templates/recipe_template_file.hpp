// The file and folder tree of each recipe template (deleted hard).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace db {

struct RecipeTemplateFile : sql::Model {
  static constexpr const char* kTable = "recipe_template_files";

  uint32_t TemplateID = 0;
  std::string Name;
  std::string Path;  // "/" + the template's prefix + ...
  bool IsDir = false;
  std::optional<uint32_t> ParentDirID;  // absent for the template's top folder

  template <class V>
  void Fields(V& v) {
    v("TemplateID", TemplateID, {.index = true});
    v("Name", Name);
    v("Path", Path);
    v("IsDir", IsDir);
    v("ParentDirID", ParentDirID, {.index = true});
  }

  base::Error Create(Handle& tx);
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);  // hard
};

base::Result<RecipeTemplateFile> GetRecipeTemplateFile(Handle& tx, uint32_t id);
base::Result<std::vector<RecipeTemplateFile>> GetRecipeTemplateFilesByTemplateID(Handle& tx,
                                                                                           uint32_t templateID);
base::Result<RecipeTemplateFile> GetRecipeTemplateFileByIDAndTemplateID(Handle& tx, uint32_t id,
                                                                                  uint32_t templateID);
// A parent that is absent, 0 or -1 means the template's top level.
base::Result<std::vector<RecipeTemplateFile>> GetRecipeTemplateFilesByNameAndParentFolderAndTemplateID(
    Handle& tx, const std::string& name, std::optional<int64_t> parentID, uint32_t templateID);
// An absent parent means the top level; 0 is compared like any other ID.
base::Result<std::vector<RecipeTemplateFile>> GetRecipeTemplateFilesByTemplateIDAndParentID(
    Handle& tx, uint32_t templateID, std::optional<uint32_t> parentID);
base::Result<RecipeTemplateFile> GetRecipeTemplateFileByTemplateIDAndPath(Handle& tx,
                                                                                    uint32_t templateID,
                                                                                    const std::string& path);
base::Result<RecipeTemplateFile> GetRecipeTemplateDirectoryByTemplateIDAndPath(Handle& tx,
                                                                                         uint32_t templateID,
                                                                                         const std::string& path);
base::Error DeleteRecipeTemplateFilesByTemplateID(Handle& tx, uint32_t templateID);  // hard
// Inserts the rows with multi-row statements; their IDs are written back.
base::Error CreateRecipeTemplateFiles(Handle& tx, std::vector<RecipeTemplateFile>& rows);
// Deletes these rows of the template for good, a few hundred per statement.
base::Error DeleteRecipeTemplateFilesByIDs(Handle& tx, uint32_t templateID, const std::vector<uint32_t>& ids);

}  // namespace db
