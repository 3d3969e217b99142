// The template store: owner folders, served records, the lock map, the folder scan, logos and
// removal; list, get and delete.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "base/base64.hpp"
#include "base/crash_point.hpp"
#include "base/keyed_mutex.hpp"
#include "models/templates/inside.hpp"
#include "models/templates/refusal.hpp"
#include "models/templates/templates.hpp"
#include "os/files.hpp"

namespace models {

namespace fs = std::filesystem;

namespace {

using templates_detail::refuse;

}  // namespace

recipeCtrl NewRecipeCtrl(app::Context& ctx) { return recipeCtrl(ctx); }

// Callers lock the returned mutex for the whole change to a template's folder. It is not
// recursive, so code holding it must not call a method that takes it for the same ID, such as
// DeleteRecipeTemplate or EditRecipeResources.
std::mutex& TemplateLock(uint32_t templateID) {
  // Never destroyed: syncs on background jobs may still take an entry while the process exits.
  static auto& locks = *new base::KeyedMutex<std::string>;
  return locks[std::to_string(templateID)];
}

namespace {

// Guards the set behind claims(); it is held just while keys are tested, added or erased, not for
// the life of a Claim.
std::mutex claimsMu;
std::set<std::string>& claims() {
  static auto& c = *new std::set<std::string>;  // never destroyed, like the lock map
  return c;
}

}  // namespace

// Takes all the keys or none, under one lock, so two claims with overlapping keys cannot each get
// a part. It does not wait: when a key is taken ok_ stays unset, and the caller must test ok()
// before going on.
Claim::Claim(std::vector<std::string> keys) : keys_(std::move(keys)) {
  std::lock_guard<std::mutex> g(claimsMu);
  for (const auto& k : keys_) {
    if (claims().count(k)) return;
  }
  claims().insert(keys_.begin(), keys_.end());
  ok_ = true;
}

Claim::~Claim() {
  // A claim that failed must erase nothing, because the keys it asked for may belong to another
  // Claim.
  if (!ok_) return;
  std::lock_guard<std::mutex> g(claimsMu);
  for (const auto& k : keys_) claims().erase(k);
}

// The prefix sets claims on names apart from claims on folder paths, which share one set.
std::string NameClaim(const std::string& templateName) { return "name:" + templateName; }
std::string UnpackEntry(const std::string& uploadID) { return ".jorv-unpack-" + uploadID; }
std::string UploadFileEntry(const std::string& uploadID) { return ".jorv-file-" + uploadID; }
// The name a folder carries while it is being deleted. DeleteRecipeTemplate places it beside the
// original, and the prefix in it tells which folder it was.
std::string RemovingEntry(const std::string& prefix) { return ".jorv-removing-" + prefix; }

// Joins a transaction that is already open on the controller: tx_ then stays empty, Commit does
// nothing, and the outer transaction decides the outcome. A method can therefore open its own
// Transaction whether or not its caller has one.
base::Error recipeCtrl::Transaction::Begin() {
  if (rc_.tx_) return {};
  auto t = rc_.ctx_.DB().Begin();
  if (t.err) return t.err;
  tx_ = std::move(t.value);
  // The controller gets a plain pointer while ownership stays in tx_, so the pointer must be taken
  // back before tx_ is reset.
  rc_.tx_ = tx_.get();
  return {};
}

base::Error recipeCtrl::Transaction::Commit() {
  if (!tx_) return {};
  base::Error e = tx_->Commit();
  // Restored whether or not the commit succeeded, and before the reset, so the controller is not
  // left pointing at a destroyed transaction.
  rc_.tx_ = outer_;
  tx_.reset();
  return e;
}

std::string recipeCtrl::userFolder() const { return conf().RecipeFolder + "/" + conf().UserRecipesFolderName; }

// The name of the owner folder: templates without a repository live in the shared user folder, the
// others in a folder named after their repository. A repository row that cannot be read is an
// error, not a fall back to the user folder.
base::Result<std::string> recipeCtrl::getRecipeTemplateRepoName(const db::RecipeTemplate& t) {
  if (!t.RepositoryID) return {conf().UserRecipesFolderName, {}};
  auto repo = db::GetRecipeTemplateRepo(h(), *t.RepositoryID);
  if (repo.err) {
    log().Error(repo.err.Text());
    return {{}, repo.err};
  }
  return {repo.value.Name, {}};
}

// Gives the recipe folder, owner and prefix joined by slashes, with no trailing slash. It does not
// look at the disk, so success does not mean the folder exists.
base::Result<std::string> recipeCtrl::templateFolder(const db::RecipeTemplate& t) {
  auto owner = getRecipeTemplateRepoName(t);
  if (owner.err) return owner;
  // Names stored by other means must still not lead outside the library.
  if (!IsPathComponent(owner.value) || !IsPathComponent(t.Prefix)) {
    return {{}, base::Error("recipe template folder name is not usable: " + owner.value + "/" + t.Prefix)};
  }
  return {conf().RecipeFolder + "/" + owner.value + "/" + t.Prefix, {}};
}

// Remembers the first failed database read and ignores missing rows. It lets the record builders
// return plain Json; GetRecipeTemplates and GetRecipeTemplate test readFailure_ afterwards and
// answer 500 in place of an incomplete record.
void recipeCtrl::noteReadFailure(const base::Error& err) {
  if (db::ReadFailed(err) && !readFailure_) readFailure_ = err.WithStatus(500);
}

// The result may be an error as well as a row without the wanted right, so callers test err before
// value and treat both as a refusal.
base::Result<db::RecipeTemplatePermission> recipeCtrl::rights(uint32_t id, const std::string& role) {
  return db::GetRecipeTemplatePermissionByTemplateIDAndRole(h(), id, role);
}

// Returns the nodes below parent, or the top of the tree when parent is empty. A failed read gives
// an empty array and is noted in readFailure_, so the caller has to test that to tell it from a
// template without files.
Json recipeCtrl::getRecipeTemplateFilesByParentID(uint32_t templateID, std::optional<uint32_t> parent) {
  // One read of the template's rows; the tree is assembled in memory, children in row order.
  auto rows = db::GetRecipeTemplateFilesByTemplateID(h(), templateID);
  if (rows.err) {
    noteReadFailure(rows.err);
    return Json::array();
  }
  std::sort(rows.value.begin(), rows.value.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  // Groups rows by parent, with the empty key holding the top ones. The pointers lead into
  // rows.value, which must not be sorted or resized from here on.
  std::map<std::optional<uint32_t>, std::vector<const db::RecipeTemplateFile*>> children;
  for (const auto& r : rows.value) children[r.ParentDirID].push_back(&r);
  std::set<uint32_t> placed;  // a row is placed once, even in a cycle of parents
  // A std::function so that the lambda can call itself. With rows 1 (no parent), 2 and 3 (parent
  // 1), build of the empty key gives node 1 with 2 and 3 in its files. A row whose parent is not
  // reached does not appear.
  std::function<Json(std::optional<uint32_t>)> build = [&](std::optional<uint32_t> p) {
    Json out = Json::array();
    auto it = children.find(p);
    if (it == children.end()) return out;
    for (const auto* r : it->second) {
      // With rows 5 and 6 naming each other as parent, a build from 5 places 6, then 5, then meets
      // 6 again and stops here; without this the recursion would not end.
      if (!placed.insert(r->ID).second) continue;
      Json node;
      node["id"] = r->ID;
      node["name"] = r->Name;
      node["isDir"] = r->IsDir;
      node["files"] = build(r->ID);
      out.push_back(std::move(node));
    }
    return out;
  };
  return build(parent);
}

// Null pointers stand for rows that do not exist and are served as empty text, 0 or false, so the
// record keeps its keys. The exception is recipe_template_files, which appears just when files
// were asked for and found.
Json recipeCtrl::initializeRecipeTemplate(const db::RecipeTemplate& t, const db::RecipeTemplateImage* img,
                                          const db::RecipeTemplatePermission* perm,
                                          const db::RecipeTemplateRepos* repo, const std::string& role,
                                          bool withFiles) {
  Json j;
  j["id"] = t.ID;
  j["name"] = t.Name;
  j["version"] = t.Version;
  j["description"] = t.Description;
  j["category"] = t.Category;
  j["recipe_prefix"] = t.Prefix;
  j["is_reserved"] = t.IsReserved;
  j["created_by"] = t.CreatedBy;
  j["hide"] = t.IsHidden;
  // These blanks stay in place when there is no image row, a name is refused or the file cannot be
  // read; a lost logo does not fail the record.
  Json image = {{"image", ""}, {"size", 0}, {"dimensions", ""}, {"encoding", ""}};
  std::string repoName = repo ? repo->Name : "";
  if (img) {
    // The folder needs an owner even without a repository, while repo_name in the record stays
    // empty in that case.
    std::string owner = repoName.empty() ? conf().UserRecipesFolderName : repoName;
    std::string type;
    auto dot = img->ImageName.rfind('.');
    // The text after the last dot becomes the image type in the data URL: logo.png gives png, and
    // a name without a dot gives an empty type.
    if (dot != std::string::npos) type = img->ImageName.substr(dot + 1);
    if (IsPathComponent(img->ImageName) && IsPathComponent(t.Prefix) && IsPathComponent(owner)) {
      auto bytes = inside::ReadFile(conf().RecipeFolder + "/" + owner + "/" + t.Prefix, "metadata/" + img->ImageName);
      if (bytes.ok()) {
        image["image"] = "data:image/" + type + ";base64," + base::Base64Encode(bytes.value);
        // Size, dimensions and encoding come from the row as stored by storeRecipeTemplateImage,
        // not from the bytes just read.
        image["size"] = img->Size;
        image["dimensions"] = img->Dimensions;
        image["encoding"] = img->Encoding;
      }
    }
  }
  j["recipe_template_image"] = image;
  if (withFiles) {
    Json files = getRecipeTemplateFilesByParentID(t.ID, std::nullopt);
    if (!files.empty()) j["recipe_template_files"] = files;
  }
  // Without a permission row each right comes out false through the short circuit and id is 0, but
  // the role asked for is still echoed.
  j["recipe_template_permissions"] = {
      {"id", perm ? perm->ID : 0u},          {"template_id", t.ID},
      {"role", role},                        {"read", perm && perm->Read},
      {"write", perm && perm->Write},        {"exec", perm && perm->Exec},
      {"clone", perm && perm->Clone},        {"export", perm && perm->Export},
      {"hide_unhide", perm && perm->HideUnhide}, {"remove", perm && perm->Remove}};
  j["repo_name"] = repoName;
  j["repo_id"] = repo ? repo->ID : 0u;
  return j;
}

// Collects the rows and leaves the layout to initializeRecipeTemplate. After the call the caller
// must test readFailure_, since a failed read still yields a record with blanks in it.
Json recipeCtrl::servedRecord(const db::RecipeTemplate& t, const std::string& role, bool withImage,
                              bool withFiles) {
  // A part with no row is served as none; a part whose read failed fails the record.
  std::optional<db::RecipeTemplateImage> img;
  if (withImage) {
    auto r = db::GetRecipeTemplateImageByTemplateID(h(), t.ID);
    if (r.ok()) img = r.value;
    noteReadFailure(r.err);
  }
  std::optional<db::RecipeTemplatePermission> perm;
  auto p = rights(t.ID, role);
  if (p.ok()) perm = p.value;
  noteReadFailure(p.err);
  std::optional<db::RecipeTemplateRepos> repo;
  if (t.RepositoryID) {
    auto r = db::GetRecipeTemplateRepo(h(), *t.RepositoryID);
    if (r.ok()) repo = r.value;
    noteReadFailure(r.err);
  }
  // The optionals own the rows for the length of this call; the pointers are null where an
  // optional is empty.
  return initializeRecipeTemplate(t, img ? &*img : nullptr, perm ? &*perm : nullptr, repo ? &*repo : nullptr, role,
                                  withFiles);
}

// Templates the role may not read are left out without an error, and so is the one named by
// ProtoRecipeTemplateName. A failed read of any template ends the whole list with a 500.
base::Result<Json> recipeCtrl::GetRecipeTemplates(const std::string& role) {
  Json out = Json::array();
  auto all = db::GetAllRecipeTemplates(h());
  if (db::ReadFailed(all.err)) return {{}, all.err.WithStatus(500)};
  if (all.err) {
    log().Error(all.err.Text());
    return {out, {}};
  }
  for (const auto& t : all.value) {
    auto p = rights(t.ID, role);
    if (db::ReadFailed(p.err)) return {{}, p.err.WithStatus(500)};
    if (p.err || !p.value.Read || t.Name == conf().ProtoRecipeTemplateName) continue;
    // The list carries logos but not file trees, which spares one read of file rows per template.
    out.push_back(servedRecord(t, role, true, false));
    if (readFailure_) return {{}, readFailure_};
  }
  return {out, {}};
}

// A missing template is 404 and a missing right 403, each tested after the failed read that would
// otherwise be mistaken for it. Unlike the list, the record includes the file tree.
base::Result<Json> recipeCtrl::GetRecipeTemplate(uint32_t id, const std::string& role) {
  auto t = db::GetRecipeTemplate(h(), id);
  if (db::ReadFailed(t.err)) return {{}, t.err.WithStatus(500)};
  if (t.err) return {{}, refuse(log(), 404, 10113102, "Recipe Template not found.", t.err.Text())};
  auto p = rights(id, role);
  if (db::ReadFailed(p.err)) return {{}, p.err.WithStatus(500)};
  if (p.err || !p.value.Read) {
    return {{}, refuse(log(), 403, 10113168, "You are not allowed to access Recipe Template for view.")};
  }
  Json record = servedRecord(t.value, role, true, true);
  if (readFailure_) return {{}, readFailure_};
  return {std::move(record), {}};
}

// The lock is held from the lookup to the end, so a content update or edit that takes the same
// lock cannot work on the folder while it is renamed and removed.
base::Result<base::Empty> recipeCtrl::DeleteRecipeTemplate(uint32_t id, const std::string& role) {
  std::lock_guard<std::mutex> g(TemplateLock(id));
  auto t = db::GetRecipeTemplate(h(), id);
  if (t.err) return {{}, refuse(log(), 404, 10113251, "Recipe Template not found.", t.err.Text())};
  auto p = rights(id, role);
  if (p.err || !p.value.Remove) {
    return {{}, refuse(log(), 403, 10113252, "You are not allowed to access Recipe Template for remove.")};
  }
  // The folder is first set aside under a name of the library's own, then the rows go in one
  // transaction, then the folder: a failure before the rows are gone puts the folder back and
  // the template stays whole; a crash leaves either the whole template (the start-up repair
  // puts a set-aside folder back) or no row at all (the repair removes the folder).
  auto dir = templateFolder(t.value);
  // Stays empty when the folder's path cannot be worked out; the later folder steps are then
  // skipped and just the rows are removed.
  std::string aside;
  std::optional<Claim> claim;
  if (dir.ok()) {
    // Swaps the last path component: "/lib/own/web" with prefix "web" is cut by 3 characters to
    // "/lib/own/" and becomes "/lib/own/.jorv-removing-web". Staying in the same parent directory
    // lets a plain rename do the move.
    aside = dir.value.substr(0, dir.value.size() - t.value.Prefix.size()) + RemovingEntry(t.value.Prefix);
    // Both names are claimed, the original and the set-aside one, so other work that claims its
    // folders cannot use either until this method returns.
    claim.emplace(std::vector<std::string>{dir.value, aside});
    if (!claim->ok()) return {{}, refuse(log(), 409, 10113251, "Failed to remove recipe template.", "in use")};
    // A folder that is already gone is no obstacle, and the rows are still removed. Any other
    // rename failure stops here, before a row has been touched.
    if (::rename(dir.value.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
      return {{}, refuse(log(), 500, 10113251, "Failed to remove recipe template.",
                         os::SystemError("rename", dir.value, errno))};
    }
  }
  base::CrashPoint("templates.delete.set_aside");
  // Undoes the rename after a failed transaction. A missing folder is ignored, as it may not have
  // been there to set aside; another failure is just logged, since the request is already being
  // refused.
  auto putBack = [&] {
    if (!aside.empty() && ::rename(aside.c_str(), dir.value.c_str()) != 0 && errno != ENOENT) {
      log().Error(os::SystemError("rename", aside, errno));
    }
  };
  {
    // The block ends the transaction before the folder is removed, so a slow removal does not keep
    // it open. Deletion of the rows and the commit share one error path, which puts the folder
    // back.
    Transaction tx(*this);
    base::Error e = tx.Begin();
    if (!e) e = removeRecipeTemplateRows(t.value);
    if (!e) e = tx.Commit();
    if (e) {
      putBack();
      return {{}, refuse(log(), 500, 10113251, "Failed to remove recipe template.", e.Text())};
    }
  }
  base::CrashPoint("templates.delete.rows");
  if (!aside.empty()) {
    // The rows are committed by now, so a failed removal is logged and the request still succeeds.
    if (base::Error e = inside::RemoveTree(aside, [] { base::CrashPoint("templates.delete.removing"); })) {
      log().Error(e.Text());
    }
  }
  return {{}, {}};
}

namespace {

// One entry of a template folder as the scan finds it.
struct Found {
  // Serves as the key that matches an entry to its database row, so its form must stay equal to
  // the stored Path.
  std::string rel;   // below the owner folder: "/" + prefix + ...
  std::string name;
  bool isDir = false;
  size_t parent = SIZE_MAX;  // index of its folder's entry; SIZE_MAX for the template folder
  // 0 for the template folder and one more per folder below it; updateDBRecipeTemplateFiles groups
  // by it to write parents first.
  size_t depth = 0;
};

// Walks a folder through descriptors: the folder first, the entries of every folder in
// lexical order of their names, depth first; links are entries of their own, never followed.
base::Error walkFolder(int fd, const std::string& full, size_t self, std::vector<Found>& out) {
  // Takes over fd: fdopendir owns it on success and closedir closes it, so it needs closing by
  // hand just in the failure branch. The recursion keeps one descriptor open per level of nesting.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    // Saved because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return os::SystemError("open", full, e);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on error and sets errno just for an error, so it has
  // to be cleared before the loop.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  if (errno) {
    int e = errno;
    ::closedir(d);
    return os::SystemError("read", full, e);
  }
  // readdir gives names in no set order; sorting them makes the walk, and with it the order of new
  // rows, repeatable.
  std::sort(names.begin(), names.end());
  base::Error err;
  for (const auto& n : names) {
    struct stat st;
    // Looks up the name relative to the open folder, so a rename higher in the path does not lead
    // elsewhere. A link reports itself, which makes isDir false and stops the descent.
    if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      err = os::SystemError("lstat", full + "/" + n, errno);
      break;
    }
    // Uses the index self, not a reference, because push_back may move the vector's contents.
    // Under an entry "/web" at index 0, the name "tasks" gives rel "/web/tasks", parent 0 and
    // depth 1.
    Found f{out[self].rel + "/" + n, n, S_ISDIR(st.st_mode), self, out[self].depth + 1};
    out.push_back(f);
    if (!f.isDir) continue;
    // O_NOFOLLOW and O_DIRECTORY repeat the check at the moment of opening: if the entry became a
    // link since fstatat, the open fails and the scan ends with an error.
    int sub = ::openat(::dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      err = os::SystemError("open", full + "/" + n, errno);
      break;
    }
    // out.size() - 1 is the entry just pushed, which becomes the parent of what the call adds.
    // Errors break out of the loop, not out of the method, so that closedir still runs.
    if ((err = walkFolder(sub, full + "/" + n, out.size() - 1, out))) break;
  }
  ::closedir(d);
  return err;
}

}  // namespace

// Makes the file rows match the folder on disk: the scan comes first, then rows are kept, updated
// or created, and rows left over are deleted, all in one transaction. Paths that survive keep
// their IDs, so references to them stay valid across a sync.
base::Error recipeCtrl::updateDBRecipeTemplateFiles(const db::RecipeTemplate& t) {
  auto owner = getRecipeTemplateRepoName(t);
  if (owner.err) return errors::NewError(10113190, "Recipe template repository not found.").WithStatus(500);
  if (!IsPathComponent(owner.value) || !IsPathComponent(t.Prefix)) {
    return base::Error("recipe template folder name is not usable: " + t.Prefix);
  }
  const std::string root = conf().RecipeFolder + "/" + owner.value + "/" + t.Prefix;

  // The whole folder is read first; a failure leaves every row as it was.
  std::vector<Found> found{{"/" + t.Prefix, t.Prefix, true, SIZE_MAX, 0}};
  base::Error err;
  // The template folder itself must be a real directory; a link in its place is refused like the
  // links below it.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    struct stat st;
    err = ::lstat(root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) ? base::Error(root + " is not a directory")
                                                                   : os::SystemError("open", root, errno);
  } else {
    err = walkFolder(fd, root, 0, found);
  }
  if (err) {
    log().Error("Failed to traverse in path : " + root + " . Error: " + err.Text());
    return err;
  }

  // Matched in memory against the template's rows: a path keeps its row (the lowest ID when a
  // path has several); new rows are written level by level, a folder's before its contents, so
  // that every new row knows its parent's ID.
  auto rows = db::GetRecipeTemplateFilesByTemplateID(h(), t.ID);
  if (rows.err) return rows.err;
  // Points into rows.value, so that vector must not grow or be reordered while the map is in use.
  std::map<std::string, db::RecipeTemplateFile*> byPath;
  for (auto& r : rows.value) {
    auto [it, added] = byPath.emplace(r.Path, &r);
    // Rows may come in any order, so the lower ID is picked explicitly. The losing duplicates are
    // never added to kept and are deleted at the end.
    if (!added && r.ID < it->second->ID) it->second = &r;
  }
  // Holds indexes into found by depth. The walk order /web, /web/a, /web/a/x, /web/b becomes {0},
  // {1, 3}, {2}, so both folders of level 1 have their rows before x is handled.
  std::vector<std::vector<size_t>> levels;
  for (size_t i = 0; i < found.size(); ++i) {
    if (levels.size() <= found[i].depth) levels.resize(found[i].depth + 1);
    levels[found[i].depth].push_back(i);
  }
  // Joins the caller's transaction if there is one. The error returns below leave without Commit,
  // so none of the row changes is committed by this method.
  Transaction tx(*this);
  if (base::Error e = tx.Begin()) return e;
  // Runs parallel to found and holds the row ID of each entry once its level is done; 0 means not
  // yet known.
  std::vector<uint32_t> ids(found.size(), 0);
  std::set<uint32_t> kept;
  for (const auto& level : levels) {
    std::vector<db::RecipeTemplateFile> fresh;
    std::vector<size_t> freshAt;
    for (size_t i : level) {
      const Found& f = found[i];
      std::optional<uint32_t> parent;
      // The parent sits one level up, so its ID was filled in by the previous round. The template
      // folder has none and keeps an empty parent.
      if (f.parent != SIZE_MAX) parent = ids[f.parent];
      auto it = byPath.find(f.rel);
      if (it != byPath.end()) {
        db::RecipeTemplateFile& r = *it->second;
        ids[i] = r.ID;
        kept.insert(r.ID);
        // Rows that already match are not written, so a sync of an unchanged folder updates
        // nothing.
        if (r.Name != f.name || r.IsDir != f.isDir || r.ParentDirID != parent) {
          r.Name = f.name;
          r.IsDir = f.isDir;
          r.ParentDirID = parent;
          if (base::Error e = r.Update(h())) return e;
        }
        continue;
      }
      db::RecipeTemplateFile r;
      r.TemplateID = t.ID;
      r.Path = f.rel;
      r.Name = f.name;
      r.IsDir = f.isDir;
      r.ParentDirID = parent;
      fresh.push_back(std::move(r));
      // Remembers which entry each new row belongs to, because fresh skips the entries that
      // already had a row.
      freshAt.push_back(i);
    }
    if (base::Error e = db::CreateRecipeTemplateFiles(h(), fresh)) return e;
    // Relies on the create call having put the new IDs into fresh, in the same order; the next
    // level reads them as parent IDs.
    for (size_t k = 0; k < fresh.size(); ++k) ids[freshAt[k]] = fresh[k].ID;
  }
  // Collects rows whose path is no longer on disk as well as the duplicates passed over above. It
  // runs after the levels, when children that stay already point to their kept parents.
  std::vector<uint32_t> gone;
  for (const auto& r : rows.value) {
    if (!kept.count(r.ID)) gone.push_back(r.ID);
  }
  if (base::Error e = db::DeleteRecipeTemplateFilesByIDs(h(), t.ID, gone)) return e;
  return tx.Commit();
}

// Checks size and type and measures the image before touching the database, so a refused file
// leaves the stored row as it was.
base::Error recipeCtrl::storeRecipeTemplateImage(const std::string& path, uint32_t templateID) {
  auto bytes = readTemplateText(path);
  if (bytes.err) {
    log().Error(bytes.err.Text());
    return bytes.err;
  }
  // The limit is in units of 1024 bytes and inclusive: with a limit of 100, a file of 102400 bytes
  // passes and one of 102401 is refused.
  if (static_cast<int64_t>(bytes.value.size()) > conf().MaxRecipeTemplateImageSizeKB * 1024) {
    std::string msg = "Image for recipe template " + std::to_string(templateID) + " exceeds max allowed size.";
    log().Error(msg);
    return base::Error(msg);
  }
  // Compares the end of the path exactly, case included, so logo.PNG is not accepted. The length
  // test keeps the subtraction from wrapping on short paths.
  auto ends = [&](const char* ext) {
    std::string e(ext);
    return path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0;
  };
  base::Result<std::string> dims;
  // The extension alone selects the reader; SVG is handled apart from the raster formats.
  if (ends(".svg")) {
    dims = SvgDimensions(bytes.value);
  } else if (ends(".jpg") || ends(".jpeg") || ends(".png") || ends(".gif")) {
    dims = RasterDimensions(bytes.value);
  } else {
    dims.err = base::Error("No Compatible Image found.");
  }
  if (dims.err) {
    log().Error(dims.err.Text());
    return dims.err;
  }
  auto row = db::GetRecipeTemplateImageByTemplateID(h(), templateID);
  // An existing row is reused with its ID, so a template keeps one image row that is overwritten;
  // otherwise the fields start from defaults.
  db::RecipeTemplateImage img = row.ok() ? row.value : db::RecipeTemplateImage{};
  img.TemplateID = templateID;
  // Just the file name is stored. initializeRecipeTemplate looks for it in the template's metadata
  // folder, so the image has to be there to be served.
  img.ImageName = fs::path(path).filename().string();
  img.Dimensions = dims.value;
  img.Size = static_cast<int64_t>(bytes.value.size());
  img.Encoding = "Base64";
  // An ID of 0 marks a row that was not loaded from the database, which is therefore created and
  // not updated.
  return img.ID ? img.Update(h()) : img.Create(h());
}

// Removes the folder and then its file rows, logging failures and going on. When the owner cannot
// be determined it returns early and leaves both in place.
void recipeCtrl::removeRecipeTemplateFiles(const db::RecipeTemplate& t) {
  auto owner = getRecipeTemplateRepoName(t);
  if (owner.err) return;
  if (IsPathComponent(owner.value) && IsPathComponent(t.Prefix)) {
    if (base::Error e = inside::RemoveTree(conf().RecipeFolder + "/" + owner.value + "/" + t.Prefix)) {
      log().Error(e.Text());
    }
  }
  if (base::Error e = db::DeleteRecipeTemplateFilesByTemplateID(h(), t.ID)) log().Error(e.Text());
}

// Deletes the dependent rows before the template's own and stops at the first error. It opens no
// transaction itself, so the caller must hold one for the deletion to be all or nothing, as
// DeleteRecipeTemplate does.
base::Error recipeCtrl::removeRecipeTemplateRows(const db::RecipeTemplate& t) {
  if (base::Error e = db::DeleteRecipeTemplatePermissionsByTemplateID(h(), t.ID)) return e;
  if (base::Error e = db::DeleteRecipeTemplateImageByTemplateID(h(), t.ID)) return e;
  if (base::Error e = db::DeleteRecipeTemplateFilesByTemplateID(h(), t.ID)) return e;
  // A copy, because t is const here and the deletion is called on a row object of its own.
  db::RecipeTemplate row = t;
  return row.Delete(h());
}

// The lenient counterpart of removeRecipeTemplateRows: it also removes the folder, logs each
// failure and carries on, so it can clear what is left of a template in part. Callers get no
// result and cannot tell whether everything went.
void recipeCtrl::removeRecipeTemplate(const db::RecipeTemplate& t) {
  if (base::Error e = db::DeleteRecipeTemplatePermissionsByTemplateID(h(), t.ID)) log().Error(e.Text());
  if (base::Error e = db::DeleteRecipeTemplateImageByTemplateID(h(), t.ID)) log().Error(e.Text());
  removeRecipeTemplateFiles(t);
  db::RecipeTemplate row = t;
  if (base::Error e = row.Delete(h())) log().Error(e.Text());
}

}  // namespace models
