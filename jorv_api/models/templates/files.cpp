// The files of a template folder: read, create, delete, rename, rewrite and rescan.
#include <sstream>

#include "models/templates/inside.hpp"
#include "models/templates/refusal.hpp"
#include "models/templates/templates.hpp"
#include "os/files.hpp"

namespace models {

namespace {

using templates_detail::refuse;

// A stored path that stays inside its template folder: "/" + prefix, then components that are
// neither empty, "." nor "..".
bool insideTemplate(const std::string& path, const std::string& prefix) {
  // The slash is part of the comparison, so with the prefix "tpl" the path "/tpl/a" passes and
  // "/tplx/a" does not. The loop then starts at the prefix itself, which therefore has to be a
  // plain path component as well.
  std::string root = "/" + prefix;
  if (path != root && path.compare(0, root.size() + 1, root + "/") != 0) return false;
  std::stringstream ss(path.substr(1));
  std::string part;
  while (std::getline(ss, part, '/')) {
    if (!IsPathComponent(part)) return false;
  }
  return true;
}

// The path below the template folder of a stored path that insideTemplate accepted.
std::string belowRoot(const std::string& path, const std::string& prefix) {
  // The 2 stands for the slashes before and after the prefix: with "tpl", "/tpl/a/b" gives
  // substr(5), which is "a/b". The template folder itself, "/tpl", gives the empty string, which
  // the functions in inside take as the root.
  return path.size() > prefix.size() + 2 ? path.substr(prefix.size() + 2) : "";
}

}  // namespace

// Reads the rows first and the disk last. A database read that failed is passed on as a 500, while
// another error from the same lookup counts as a missing row and becomes a 404; the two must be
// told apart in this order.
base::Result<Json> recipeCtrl::GetRcpTemplateFile(uint32_t id, uint32_t fileID, const std::string& role) {
  auto f = db::GetRecipeTemplateFileByIDAndTemplateID(h(), fileID, id);
  if (db::ReadFailed(f.err)) return {{}, f.err.WithStatus(500)};
  if (f.err) return {{}, refuse(log(), 404, 10113200, "Template file not found.", f.err.Text())};
  auto t = db::GetRecipeTemplate(h(), id);
  if (db::ReadFailed(t.err)) return {{}, t.err.WithStatus(500)};
  if (t.err) return {{}, refuse(log(), 404, 10113201, "Recipe Template not found.", "Recipe template does not exist.")};
  auto p = rights(id, role);
  if (db::ReadFailed(p.err)) return {{}, p.err.WithStatus(500)};
  if (p.err || !p.value.Read) {
    return {{}, refuse(log(), 403, 10113236, "You are not allowed to read the recipe template file.",
                       "No read permission for role: " + role + ".")};
  }
  auto owner = getRecipeTemplateRepoName(t.value);
  if (owner.err) return {{}, refuse(log(), 500, 10113190, "Recipe template repository not found.")};
  // A folder is answered from its row alone, without touching the disk.
  if (f.value.IsDir) return {Json{{"content", ""}, {"filename", f.value.Name}, {"is_dir", true}}, {}};
  // The functions in inside guard only what lies below the root they are given. The root is put
  // together here as plain text, so its parts have to be checked first: the owner directly, the
  // prefix as the first component of the stored path.
  if (!IsPathComponent(owner.value) || !insideTemplate(f.value.Path, t.value.Prefix)) {
    return {{}, refuse(log(), 404, 10113202, "Template file not found.", "path outside the template: " + f.value.Path)};
  }
  auto text = inside::ReadFile(conf().RecipeFolder + "/" + owner.value + "/" + t.value.Prefix,
                               belowRoot(f.value.Path, t.value.Prefix));
  if (text.err) return {{}, refuse(log(), 404, 10113202, "Template file not found.", text.err.Text())};
  return {Json{{"content", text.value}, {"filename", f.value.Name}, {"is_dir", false}}, {}};
}

// Removes the entry from the disk first, then its row, then rescans the template. A refusal by the
// disk therefore leaves the row in place.
base::Result<base::Empty> recipeCtrl::DeleteRcpTemplateFile(uint32_t id, uint32_t fileID, const std::string& role) {
  auto f = db::GetRecipeTemplateFileByIDAndTemplateID(h(), fileID, id);
  if (f.err) return {{}, refuse(log(), 404, 10113203, "Template file not found.", f.err.Text())};
  auto t = db::GetRecipeTemplate(h(), id);
  if (t.err) return {{}, refuse(log(), 404, 10113204, "Recipe Template not found.", "Recipe template does not exist.")};
  auto p = rights(id, role);
  if (p.err || !p.value.Write) {
    return {{}, refuse(log(), 403, 10113237, "You are not allowed to edit/delete the recipe template file.",
                       "No write permission for role: " + role + ".")};
  }
  auto owner = getRecipeTemplateRepoName(t.value);
  if (owner.err) return {{}, refuse(log(), 500, 10113190, "Recipe template repository not found.")};
  // The template folder itself goes only with its template: its row would stay without it.
  if (!f.value.ParentDirID) {
    return {{}, refuse(log(), 400, 10113205, "The template folder itself cannot be deleted.")};
  }
  // insideTemplate also accepts the template folder's own path, so the test for a missing parent
  // above is what gives that folder its own answer.
  if (!IsPathComponent(owner.value) || !insideTemplate(f.value.Path, t.value.Prefix)) {
    return {{}, refuse(log(), 404, 10113205, "Template file not found.", "path outside the template: " + f.value.Path)};
  }
  // Held until the return, so that the removal, the row and the rescan are one step for other
  // holders of this template's lock. It is a plain std::mutex: nothing called below may take the
  // same lock again.
  std::lock_guard<std::mutex> g(TemplateLock(id));
  // An entry already gone from the disk counts as removed, so a row left without its file can
  // still be deleted.
  if (base::Error e = inside::Remove(conf().RecipeFolder + "/" + owner.value + "/" + t.value.Prefix,
                                      belowRoot(f.value.Path, t.value.Prefix))) {
    return {{}, refuse(log(), 404, 10113205, "Template file not found.", e.Text())};
  }
  f.value.Delete(h());
  // An error that already carries a status keeps it; one without becomes a 500.
  if (base::Error e = updateDBRecipeTemplateFiles(t.value)) return {{}, e.Status() ? e : e.WithStatus(500)};
  return {{}, {}};
}

// Adds one empty file or one folder below an existing folder of the template, on disk first and
// then as a row. All checks come before the lock and the first change to the disk.
base::Result<base::Empty> recipeCtrl::CreateRcpTemplateFile(uint32_t id, const CreateRecipeTemplateFile& c,
                                                            const std::string& role) {
  std::optional<int64_t> parent = c.ParentFolderID;
  auto same = db::GetRecipeTemplateFilesByNameAndParentFolderAndTemplateID(h(), c.Filename, parent, id);
  if (same.err) return {{}, refuse(log(), 500, 10113262, same.err.Text(), "Could not access the DB.")};
  if (!same.value.empty()) {
    return {{}, refuse(log(), 404, 10113259, "You are not allowed to create a new file that already exists.",
                       "File already exists. A unique name should be used.")};
  }
  // A new entry always needs a parent folder. The upper bound protects the cast below: 4294967297
  // would otherwise be cut to 1 and name a different row.
  if (!parent || *parent <= 0 || *parent > UINT32_MAX) {
    return {{}, refuse(log(), 404, 10113206, "Template file not found.")};
  }
  auto dir = db::GetRecipeTemplateFileByIDAndTemplateID(h(), static_cast<uint32_t>(*parent), id);
  if (dir.err) return {{}, refuse(log(), 404, 10113206, "Template file not found.", dir.err.Text())};
  if (!dir.value.IsDir) {
    return {{}, refuse(log(), 400, 10113207, "Recipe template file is not a directory.", "File should be a directory.")};
  }
  auto t = db::GetRecipeTemplate(h(), id);
  if (t.err) return {{}, refuse(log(), 404, 10113208, "Recipe Template not found.", "Recipe template does not exist.")};
  auto p = rights(id, role);
  if (p.err || !p.value.Write) {
    return {{}, refuse(log(), 403, 10113238, "You are not allowed to clone the prototype recipe template.",
                       "No write permission for role: " + role + ".")};
  }
  // The name is appended to the folder's path as text, so it must be a single component; a slash
  // or ".." in it could lead to another folder.
  if (!IsPathComponent(c.Filename)) {
    return {{}, refuse(log(), 400, 10113209, "Invalid filename field provided.", "New filename can not be empty")};
  }
  auto owner = getRecipeTemplateRepoName(t.value);
  if (owner.err) return {{}, refuse(log(), 500, 10113190, "Recipe template repository not found.")};
  if (!IsPathComponent(owner.value) || !insideTemplate(dir.value.Path, t.value.Prefix)) {
    return {{}, refuse(log(), 404, 10113206, "Template file not found.", "path outside the template: " + dir.value.Path)};
  }
  std::lock_guard<std::mutex> g(TemplateLock(id));
  // Still in the stored form, with the prefix in front. For the folder "/tpl/docs" and the name
  // "a.txt" it is "/tpl/docs/a.txt", and belowRoot makes "docs/a.txt" of it for the disk.
  std::string rel = dir.value.Path + "/" + c.Filename;
  std::string root = conf().RecipeFolder + "/" + owner.value + "/" + t.value.Prefix;
  if (c.IsDir) {
    // A folder that is already on disk is accepted, just as an existing file is below. Missing
    // folders on the way are made too, so the parent's row is enough even if its folder is gone.
    if (base::Error e = inside::MakeDirs(root, belowRoot(rel, t.value.Prefix), 0777)) {
      return {{}, refuse(log(), 500, 10113215, e.Text())};
    }
  } else {
    // A file already on disk without a row keeps its content.
    if (base::Error e = inside::CreateFile(root, belowRoot(rel, t.value.Prefix), 0666)) {
      return {{}, refuse(log(), 500, 10113210, e.Text())};
    }
  }
  // The row is written only after the disk step succeeded, and it keeps the path with the prefix,
  // the form that insideTemplate expects when the entry is read again.
  db::RecipeTemplateFile row;
  row.TemplateID = id;
  row.Name = c.Filename;
  row.Path = rel;
  row.IsDir = c.IsDir;
  row.ParentDirID = dir.value.ID;
  if (base::Error e = row.Create(h())) log().Error(e.Text());
  return {{}, {}};
}

base::Result<Json> recipeCtrl::SyncRcpTemplateFiles(uint32_t id, const std::string& role) {
  auto t = db::GetRecipeTemplate(h(), id);
  if (t.err) return {{}, refuse(log(), 404, 10113245, "Recipe Template not found.", "Recipe template does not exist.")};
  auto p = rights(id, role);
  if (p.err || !p.value.Read) {
    return {{}, refuse(log(), 403, 10113246, "You are not allowed to read the recipe template file.",
                       "No read permission for role: " + role + ".")};
  }
  {
    // The rescan changes the rows that the other operations read and write under this lock. The
    // block ends the lock before GetRecipeTemplate is called, which thus runs without it.
    std::lock_guard<std::mutex> g(TemplateLock(id));
    if (base::Error e = updateDBRecipeTemplateFiles(t.value)) return {{}, e.Status() ? e : e.WithStatus(500)};
  }
  return GetRecipeTemplate(id, role);
}

namespace {

// The error codes and the text that differ between the callers of renameEntry. The callers fill it
// by position, so the order of the fields matters; `root` serves both an entry without a parent
// and a stored path outside the template.
struct RenameCodes {
  int64_t queryFailed, nameUsed, root, disk;
  const char* nameUsedMsg;
};

}  // namespace

// Steps shared by the rename and the edit, under the template's lock: the new name must be free
// in the entry's folder, the entry must have a parent, the disk rename, the row, the rescan.
static base::Result<base::Empty> renameEntry(recipeCtrl& rc, sql::Handle& h, const uxlog::RequestLog& log,
                                             const confs::Configuration& conf, const db::RecipeTemplate& t,
                                             db::RecipeTemplateFile& f, const std::string& owner,
                                             const std::string& name, bool allowSelf, const RenameCodes& c) {
  // The caller must hold the template's lock and must have checked that `owner` and `name` are
  // single path components, since both are joined into paths below without another test.
  std::optional<int64_t> parent;
  if (f.ParentDirID) parent = *f.ParentDirID;
  auto same = db::GetRecipeTemplateFilesByNameAndParentFolderAndTemplateID(h, name, parent, t.ID);
  if (same.err) return {{}, refuse(log, 500, c.queryFailed, same.err.Text(), "Could not access the DB.")};
  for (const auto& s : same.value) {
    // With allowSelf the entry's own row is no clash, so an edit may send the present name again.
    // Without it, that name is refused like one used by another entry.
    if (!(allowSelf && s.ID == f.ID)) {
      return {{}, refuse(log, 404, c.nameUsed, c.nameUsedMsg, "File already exists. A unique name should be used.")};
    }
  }
  if (!f.ParentDirID) return {{}, refuse(log, 404, c.root, "Template file not found.")};
  // The new path is built from the parent's row, so both that path and the entry's old one have to
  // lie inside the template before belowRoot may cut them.
  auto dir = db::GetRecipeTemplateFileByIDAndTemplateID(h, *f.ParentDirID, t.ID);
  if (dir.err || !insideTemplate(dir.value.Path, t.Prefix) || !insideTemplate(f.Path, t.Prefix)) {
    return {{}, refuse(log, 404, c.root, "Template file not found.")};
  }
  // Nothing to move: the disk, the row and the rescan are all skipped. This is how an edit of the
  // content alone ends.
  if (name == f.Name) return {{}, {}};
  std::string to = dir.value.Path + "/" + name;
  // The disk goes first, so a failed rename leaves the row with the old name and path, which still
  // fit.
  if (base::Error e = inside::Rename(conf.RecipeFolder + "/" + owner + "/" + t.Prefix, belowRoot(f.Path, t.Prefix),
                                      belowRoot(to, t.Prefix))) {
    return {{}, refuse(log, 500, c.disk, e.Text())};
  }
  // Name and path change together, as the path ends in the name. Only this entry's row is changed
  // here, also when a folder with entries below it was renamed; the rescan follows for the
  // template as a whole.
  f.Name = name;
  f.Path = to;
  f.Update(h);
  if (base::Error e = rc.updateDBRecipeTemplateFiles(t)) return {{}, e.Status() ? e : e.WithStatus(500)};
  return {{}, {}};
}

base::Result<base::Empty> recipeCtrl::RenameRcpTemplateFile(uint32_t id, uint32_t fileID,
                                                            const UpdateRecipeTemplateFile& u,
                                                            const std::string& role) {
  auto f = db::GetRecipeTemplateFileByIDAndTemplateID(h(), fileID, id);
  if (f.err) return {{}, refuse(log(), 404, 10113265, "Template file not found.", f.err.Text())};
  auto t = db::GetRecipeTemplate(h(), id);
  if (t.err) return {{}, refuse(log(), 404, 10113266, "Recipe Template not found.", "Recipe template does not exist.")};
  auto p = rights(id, role);
  if (p.err || !p.value.Write) {
    return {{}, refuse(log(), 403, 10113267, "You are not allowed to edit/delete the recipe template file.",
                       "No write permission for role: " + role + ".")};
  }
  // A missing name becomes the empty string, which IsPathComponent refuses, so both cases get the
  // same answer.
  std::string name = u.Filename.value_or("");
  if (!IsPathComponent(name)) {
    return {{}, refuse(log(), 400, 10113268, "Invalid filename field provided.", "New filename can not be empty")};
  }
  auto owner = getRecipeTemplateRepoName(t.value);
  if (owner.err || !IsPathComponent(owner.value)) {
    return {{}, refuse(log(), 500, 10113190, "Recipe template repository not found.")};
  }
  std::lock_guard<std::mutex> g(TemplateLock(id));
  // allowSelf is false: a rename to the name the entry already has is refused as in use.
  return renameEntry(*this, h(), log(), conf(), t.value, f.value, owner.value, name, false,
                     {10113275, 10113276, 10113269, 10113270, "Name is already in use by another file."});
}

// Replaces a file's content, when one is given, and then renames the entry. A name is required
// even if only the content changes; sending the present one leaves the entry where it is.
base::Result<base::Empty> recipeCtrl::EditRcpTemplateFile(uint32_t id, uint32_t fileID,
                                                          const UpdateRecipeTemplateFile& u, const std::string& role) {
  auto f = db::GetRecipeTemplateFileByIDAndTemplateID(h(), fileID, id);
  if (f.err) return {{}, refuse(log(), 404, 10113211, "Template file not found.", f.err.Text())};
  auto t = db::GetRecipeTemplate(h(), id);
  if (t.err) return {{}, refuse(log(), 404, 10113212, "Recipe Template not found.", "Recipe template does not exist.")};
  std::string name = u.Filename.value_or("");
  {
    // Looked up here although renameEntry does it again: the content is written before the rename,
    // so a name already taken has to be refused before that. The second look, under the lock,
    // covers a name taken in the meantime.
    std::optional<int64_t> parent;
    if (f.value.ParentDirID) parent = *f.value.ParentDirID;
    auto same = db::GetRecipeTemplateFilesByNameAndParentFolderAndTemplateID(h(), name, parent, id);
    if (same.err) return {{}, refuse(log(), 500, 10113261, same.err.Text(), "Could not access the DB.")};
    for (const auto& s : same.value) {
      if (s.ID != f.value.ID) {
        return {{}, refuse(log(), 404, 10113260, "Name is already in use by another file.",
                           "File already exists. A unique name should be used.")};
      }
    }
  }
  auto p = rights(id, role);
  if (p.err || !p.value.Write) {
    return {{}, refuse(log(), 403, 10113239, "You are not allowed to edit/delete the recipe template file.",
                       "No write permission for role: " + role + ".")};
  }
  if (!IsPathComponent(name)) {
    return {{}, refuse(log(), 400, 10113213, "Invalid filename field provided.", "New filename can not be empty")};
  }
  auto owner = getRecipeTemplateRepoName(t.value);
  if (owner.err || !IsPathComponent(owner.value)) {
    return {{}, refuse(log(), 500, 10113190, "Recipe template repository not found.")};
  }
  std::lock_guard<std::mutex> g(TemplateLock(id));
  // Written while the entry still has its old path, which is the one in its row. A rename that
  // fails afterwards does not bring the old content back. Content sent for a folder is ignored.
  if (!f.value.IsDir && u.Content) {
    if (!insideTemplate(f.value.Path, t.value.Prefix)) {
      return {{}, refuse(log(), 404, 10113216, "Template file not found.")};
    }
    if (base::Error e = inside::WriteFile(conf().RecipeFolder + "/" + owner.value + "/" + t.value.Prefix,
                                           belowRoot(f.value.Path, t.value.Prefix), *u.Content, 0644)) {
      return {{}, refuse(log(), 500, 10113214, e.Text())};
    }
  }
  // allowSelf is true, so the unchanged name passes the clash test and renameEntry returns early
  // with success.
  return renameEntry(*this, h(), log(), conf(), t.value, f.value, owner.value, name, true,
                     {10113261, 10113260, 10113216, 10113217, "Name is already in use by another file."});
}

// Has two ways to report a problem. The error part means that the request failed; an error inside
// the value is a warning about a file that was written all the same, so callers have to look at
// both.
base::Result<std::optional<base::Error>> recipeCtrl::UpdateContentRcpTemplateFile(uint32_t id, uint32_t fileID,
                                                                                   const UpdateRecipeTemplateFile& u,
                                                                                   const std::string& role) {
  auto f = db::GetRecipeTemplateFileByIDAndTemplateID(h(), fileID, id);
  if (f.err) return {{}, refuse(log(), 404, 10113271, "Template file not found.", f.err.Text())};
  auto t = db::GetRecipeTemplate(h(), id);
  if (t.err) return {{}, refuse(log(), 404, 10113272, "Recipe Template not found.", "Recipe template does not exist.")};
  auto p = rights(id, role);
  if (p.err || !p.value.Write) {
    return {{}, refuse(log(), 403, 10113273, "You are not allowed to edit/delete the recipe template file.",
                       "No write permission for role: " + role + ".")};
  }
  auto owner = getRecipeTemplateRepoName(t.value);
  if (owner.err || !IsPathComponent(owner.value)) {
    return {{}, refuse(log(), 500, 10113190, "Recipe template repository not found.")};
  }
  std::lock_guard<std::mutex> g(TemplateLock(id));
  // A folder, or a request without content, is a success that changes nothing.
  if (f.value.IsDir || !u.Content) return {std::nullopt, {}};
  if (!insideTemplate(f.value.Path, t.value.Prefix)) {
    return {{}, refuse(log(), 404, 10113271, "Template file not found.")};
  }
  if (base::Error e = inside::WriteFile(conf().RecipeFolder + "/" + owner.value + "/" + t.value.Prefix,
                                         belowRoot(f.value.Path, t.value.Prefix), *u.Content, 0644)) {
    return {{}, refuse(log(), 500, 10113274, e.Text())};
  }
  // Only the template's own metadata file is validated after the write: for the prefix "tpl" that
  // is "/tpl/metadata/tpl.json". Any other file is done at this point.
  if (f.value.Path != "/" + t.value.Prefix + "/metadata/" + t.value.Prefix + ".json") return {std::nullopt, {}};
  int status = 200;
  // Runs after the write, so that it can judge the new content, and still under the lock; it must
  // not take the template's lock itself.
  auto v = validateResources(t.value, role, status);
  if (!v) return {std::nullopt, {}};
  // A structured error keeps its field errors and code in the warning. Any other error gives only
  // its text, with an empty list and the code 0.
  const errors::ErrorJson* ej = errors::AsJson(*v);
  std::string old = ej ? ej->Message : v->Text();
  std::vector<errors::FieldError> fields = ej ? ej->Errors : std::vector<errors::FieldError>{};
  int64_t code = ej ? ej->ErrorCode : 0;
  return {errors::NewError(fields, code,
                          base::Error(t.value.Prefix + ".json has been successfully updated.\n   Warnings: " + old)),
          {}};
}

}  // namespace models
