/*
 * Keeps the files and folders of a recipe template as flat rows that form a tree through the
 * parent folder's ID. Rows are found by ID, by path or by parent, and the bulk calls insert or
 * remove many at once. The deletes go by row ID or by template and do not walk the parent links
 * themselves.
 */
#include "db/templates/recipe_template_file.hpp"

#include <algorithm>

namespace db {

namespace {
constexpr const char* kWhat = "recipe template file";
// The two lookups by path use this plural label as well, although they return one row.
constexpr const char* kWhats = "recipe template files";
}  // namespace

base::Error RecipeTemplateFile::Create(Handle& tx) { return createRow(tx, *this, kWhat); }
base::Error RecipeTemplateFile::Update(Handle& tx) { return saveRow(tx, *this, kWhat); }
base::Error RecipeTemplateFile::Delete(Handle& tx) { return hardDeleteRow(tx, *this, kWhat); }

base::Result<RecipeTemplateFile> GetRecipeTemplateFile(Handle& tx, uint32_t id) {
  return getOne<RecipeTemplateFile>(tx, kWhat, "`id` = ?", {id}, kLowestID);
}
base::Result<std::vector<RecipeTemplateFile>> GetRecipeTemplateFilesByTemplateID(Handle& tx,
                                                                                           uint32_t templateID) {
  return getList<RecipeTemplateFile>(tx, kWhats, "`template_id` = ?", "", {templateID});
}
base::Result<RecipeTemplateFile> GetRecipeTemplateFileByIDAndTemplateID(Handle& tx, uint32_t id,
                                                                                  uint32_t templateID) {
  return getOne<RecipeTemplateFile>(tx, kWhat, "`id` = ? AND `template_id` = ?", {id, templateID}, kLowestID);
}
base::Result<std::vector<RecipeTemplateFile>> GetRecipeTemplateFilesByNameAndParentFolderAndTemplateID(
    Handle& tx, const std::string& name, std::optional<int64_t> parentID, uint32_t templateID) {
  // In SQL a comparison with NULL is never true, so the top level needs its own IS NULL query with
  // one argument fewer. The parent is a signed 64-bit number, which leaves room for -1 beside
  // every 32-bit ID.
  if (!parentID || *parentID == 0 || *parentID == -1)
    return getList<RecipeTemplateFile>(tx, kWhats, "`name` = ? AND `parent_dir_id` IS NULL AND `template_id` = ?",
                                       "", {name, templateID});
  return getList<RecipeTemplateFile>(tx, kWhats, "`name` = ? AND `parent_dir_id` = ? AND `template_id` = ?", "",
                                     {name, *parentID, templateID});
}
base::Result<std::vector<RecipeTemplateFile>> GetRecipeTemplateFilesByTemplateIDAndParentID(
    Handle& tx, uint32_t templateID, std::optional<uint32_t> parentID) {
  // Unlike the lookup by name, only an absent parent selects the top level here. A caller that
  // passes 0 gets the second query, which does not match rows whose parent is NULL.
  if (!parentID)
    return getList<RecipeTemplateFile>(tx, kWhats, "`template_id` = ? AND `parent_dir_id` IS NULL", "",
                                       {templateID});
  return getList<RecipeTemplateFile>(tx, kWhats, "`template_id` = ? AND `parent_dir_id` = ?", "",
                                     {templateID, *parentID});
}
base::Result<RecipeTemplateFile> GetRecipeTemplateFileByTemplateIDAndPath(Handle& tx,
                                                                                    uint32_t templateID,
                                                                                    const std::string& path) {
  // Matches a file or a folder at that path; callers that need a folder use the next function.
  return getOne<RecipeTemplateFile>(tx, kWhats, "`template_id` = ? AND `path` = ?", {templateID, path},
                                    kLowestID);
}
base::Result<RecipeTemplateFile> GetRecipeTemplateDirectoryByTemplateIDAndPath(Handle& tx,
                                                                                         uint32_t templateID,
                                                                                         const std::string& path) {
  // With the extra flag, a plain file at the path is reported as not found.
  return getOne<RecipeTemplateFile>(tx, kWhats, "`template_id` = ? AND `path` = ? AND `is_dir` = ?",
                                    {templateID, path, true}, kLowestID);
}
base::Error DeleteRecipeTemplateFilesByTemplateID(Handle& tx, uint32_t templateID) {
  return hardDeleteWhere<RecipeTemplateFile>(tx, kWhats, "`template_id` = ?", {templateID});
}

base::Error CreateRecipeTemplateFiles(Handle& tx, std::vector<RecipeTemplateFile>& rows) {
  // No rows means nothing to insert, which counts as success.
  if (rows.empty()) return {};
  return ErrorStruct::ErrCreate(sql::CreateMany(tx, rows), kWhats);
}

base::Error DeleteRecipeTemplateFilesByIDs(Handle& tx, uint32_t templateID, const std::vector<uint32_t>& ids) {
  // Caps the placeholders in one statement: 1200 IDs go out as 500, 500 and 200. An empty list
  // skips the loop and succeeds without a query.
  constexpr size_t kPerStatement = 500;
  for (size_t i = 0; i < ids.size(); i += kPerStatement) {
    // The last batch takes what is left, so the inner loop never reads past the end of the IDs.
    size_t n = std::min(kPerStatement, ids.size() - i);
    std::vector<sql::Value> args;
    args.reserve(n + 1);
    // The template ID goes in first, as its placeholder precedes the ID list; together they make
    // the n + 1 values reserved above.
    args.emplace_back(templateID);
    for (size_t k = 0; k < n; ++k) args.emplace_back(ids[i + k]);
    // Only placeholders go into the text, the IDs are bound as values. The template condition
    // leaves a row alone if its ID belongs to another template.
    std::string q = "DELETE FROM `" + std::string(RecipeTemplateFile::kTable) + "` WHERE `template_id` = ? AND `id` IN (" +
                    sql::Placeholders(n) + ")";
    // A failure stops the loop, but earlier batches have already run. Undoing them is up to the
    // caller, by rolling back the transaction if the handle is in one.
    if (base::Error e = tx.Exec(q, std::span<const sql::Value>(args), nullptr)) return ErrorStruct::ErrDelete(e, kWhats);
  }
  return {};
}

}  // namespace db
