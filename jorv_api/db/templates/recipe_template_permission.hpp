// The rights of each role on each recipe template (deleted hard).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "db/db.hpp"

namespace db {

// One row holds what one role may do with one template, as a flag for each right. Each flag starts
// as false, so a right that no code sets is not granted.
struct RecipeTemplatePermission : sql::Model {
  static constexpr const char* kTable = "recipe_template_permissions";

  uint32_t TemplateID = 0;
  // The role is kept as text, not as an ID, and lookups by role compare this text.
  std::string Role;  // the role's name
  bool Read = false;
  bool Write = false;
  bool Exec = false;
  bool Clone = false;
  bool Export = false;
  bool HideUnhide = false;
  bool Remove = false;

  template <class V>
  void Fields(V& v) {
    // The two indexed columns are the ones that the functions below search and delete by.
    v("TemplateID", TemplateID, {.index = true});
    v("Role", Role, {.index = true});
    v("Read", Read);
    v("Write", Write);
    v("Exec", Exec);
    v("Clone", Clone);
    v("Export", Export);
    v("HideUnhide", HideUnhide);
    v("Remove", Remove);
  }

  base::Error Create(Handle& tx);
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);  // hard
};

// Covers the rows of one template whatever the role, where the member Delete works from a single
// object.
base::Error DeleteRecipeTemplatePermissionsByTemplateID(Handle& tx, uint32_t templateID);  // hard
base::Result<RecipeTemplatePermission> GetRecipeTemplatePermissionByTemplateIDAndRole(
    Handle& tx, uint32_t templateID, const std::string& role);
base::Result<std::vector<RecipeTemplatePermission>> GetRecipeTemplatePermissionsByTemplateID(Handle& tx,
                                                                                         uint32_t templateID);
// Over all templates; hard.
base::Error DeleteRecipeTemplatePermissionsByRole(Handle& tx, const std::string& role);

}  // namespace db
