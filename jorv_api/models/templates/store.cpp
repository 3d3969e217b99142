// The template store: owner folders, served records, the lock map, the folder scan, logos and
// removal; list, get and delete.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "base/base64.hpp"
#include "base/keyed_mutex.hpp"
#include "models/templates/refusal.hpp"
#include "models/templates/templates.hpp"
#include "os/files.hpp"

namespace models {

namespace fs = std::filesystem;

namespace {

using templates_detail::refuse;

}  // namespace

recipeCtrl NewRecipeCtrl(app::Context& ctx) { return recipeCtrl(ctx); }

std::mutex& TemplateLock(uint32_t templateID) {
  // Never destroyed: syncs on background jobs may still take an entry while the process exits.
  static auto& locks = *new base::KeyedMutex<std::string>;
  return locks[std::to_string(templateID)];
}

std::string recipeCtrl::userFolder() const { return conf().RecipeFolder + "/" + conf().UserRecipesFolderName; }

base::Result<std::string> recipeCtrl::getRecipeTemplateRepoName(const db::RecipeTemplate& t) {
  if (!t.RepositoryID) return {conf().UserRecipesFolderName, {}};
  auto repo = db::GetRecipeTemplateRepo(h(), *t.RepositoryID);
  if (repo.err) {
    log().Error(repo.err.Text());
    return {{}, repo.err};
  }
  return {repo.value.Name, {}};
}

base::Result<std::string> recipeCtrl::templateFolder(const db::RecipeTemplate& t) {
  auto owner = getRecipeTemplateRepoName(t);
  if (owner.err) return owner;
  // Names stored by other means must still not lead outside the library.
  if (!IsPathComponent(owner.value) || !IsPathComponent(t.Prefix)) {
    return {{}, utils::Error("recipe template folder name is not usable: " + owner.value + "/" + t.Prefix)};
  }
  return {conf().RecipeFolder + "/" + owner.value + "/" + t.Prefix, {}};
}

base::Result<db::RecipeTemplatePermission> recipeCtrl::rights(uint32_t id, const std::string& role) {
  return db::GetRecipeTemplatePermissionByTemplateIDAndRole(h(), id, role);
}

Json recipeCtrl::getRecipeTemplateFilesByParentID(uint32_t templateID, std::optional<uint32_t> parent) {
  Json out = Json::array();
  auto rows = db::GetRecipeTemplateFilesByTemplateIDAndParentID(h(), templateID, parent);
  if (rows.err) return out;
  for (const auto& r : rows.value) {
    Json node;
    node["id"] = r.ID;
    node["name"] = r.Name;
    node["isDir"] = r.IsDir;
    node["files"] = getRecipeTemplateFilesByParentID(templateID, r.ID);
    out.push_back(std::move(node));
  }
  return out;
}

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
  Json image = {{"image", ""}, {"size", 0}, {"dimensions", ""}, {"encoding", ""}};
  std::string repoName = repo ? repo->Name : "";
  if (img) {
    std::string owner = repoName.empty() ? conf().UserRecipesFolderName : repoName;
    std::string path = conf().RecipeFolder + "/" + owner + "/" + t.Prefix + "/metadata/" + img->ImageName;
    std::string type;
    auto dot = img->ImageName.rfind('.');
    if (dot != std::string::npos) type = img->ImageName.substr(dot + 1);
    if (IsPathComponent(img->ImageName) && IsPathComponent(t.Prefix) && IsPathComponent(owner)) {
      auto bytes = utils::ReadKeyfromFile(path);
      if (bytes.ok()) {
        image["image"] = "data:image/" + type + ";base64," + base::Base64Encode(bytes.value);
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

Json recipeCtrl::servedRecord(const db::RecipeTemplate& t, const std::string& role, bool withImage,
                              bool withFiles) {
  std::optional<db::RecipeTemplateImage> img;
  if (withImage) {
    auto r = db::GetRecipeTemplateImageByTemplateID(h(), t.ID);
    if (r.ok()) img = r.value;
  }
  std::optional<db::RecipeTemplatePermission> perm;
  if (auto p = rights(t.ID, role); p.ok()) perm = p.value;
  std::optional<db::RecipeTemplateRepos> repo;
  if (t.RepositoryID) {
    if (auto r = db::GetRecipeTemplateRepo(h(), *t.RepositoryID); r.ok()) repo = r.value;
  }
  return initializeRecipeTemplate(t, img ? &*img : nullptr, perm ? &*perm : nullptr, repo ? &*repo : nullptr, role,
                                  withFiles);
}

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
    out.push_back(servedRecord(t, role, true, false));
  }
  return {out, {}};
}

base::Result<Json> recipeCtrl::GetRecipeTemplate(uint32_t id, const std::string& role) {
  auto t = db::GetRecipeTemplate(h(), id);
  if (db::ReadFailed(t.err)) return {{}, t.err.WithStatus(500)};
  if (t.err) return {{}, refuse(log(), 404, 10113102, "Recipe Template not found.", t.err.Text())};
  auto p = rights(id, role);
  if (db::ReadFailed(p.err)) return {{}, p.err.WithStatus(500)};
  if (p.err || !p.value.Read) {
    return {{}, refuse(log(), 403, 10113168, "You are not allowed to access Recipe Template for view.")};
  }
  return {servedRecord(t.value, role, true, true), {}};
}

base::Result<base::Empty> recipeCtrl::DeleteRecipeTemplate(uint32_t id, const std::string& role) {
  std::lock_guard<std::mutex> g(TemplateLock(id));
  auto t = db::GetRecipeTemplate(h(), id);
  if (t.err) return {{}, refuse(log(), 404, 10113251, "Recipe Template not found.", t.err.Text())};
  auto p = rights(id, role);
  if (p.err || !p.value.Remove) {
    return {{}, refuse(log(), 403, 10113252, "You are not allowed to access Recipe Template for remove.")};
  }
  // The folder goes first: when it cannot be removed the template stays whole and the failure
  // is answered, rather than rows vanishing around a folder that is still there.
  if (auto dir = templateFolder(t.value); dir.ok()) {
    std::error_code ec;
    fs::remove_all(dir.value, ec);
    if (ec) return {{}, refuse(log(), 500, 10113251, "Failed to remove recipe template.", ec.message())};
  }
  removeRecipeTemplate(t.value);
  if (auto again = db::GetRecipeTemplate(h(), id); again.ok()) {
    return {{}, refuse(log(), 500, 10113251, "Failed to remove recipe template.")};
  }
  return {{}, {}};
}

utils::Error recipeCtrl::updateDBRecipeTemplateFiles(const db::RecipeTemplate& t) {
  auto owner = getRecipeTemplateRepoName(t);
  if (owner.err) return utils::NewError(10113190, "Recipe template repository not found.").WithStatus(500);
  if (!IsPathComponent(owner.value) || !IsPathComponent(t.Prefix)) {
    return utils::Error("recipe template folder name is not usable: " + t.Prefix);
  }
  const std::string base = conf().RecipeFolder + "/" + owner.value;
  const std::string root = base + "/" + t.Prefix;
  std::set<uint32_t> seen;
  std::map<std::string, uint32_t> dirIDs;  // folder rows saved in this walk, by path

  // Depth first, the folder itself first, each folder's entries by name; links are entries of
  // their own and never followed.
  std::function<utils::Error(const std::string&, const std::string&, bool)> walk =
      [&](const std::string& full, const std::string& name, bool isDir) -> utils::Error {
    std::string rel = full.substr(base.size());
    auto row = db::GetRecipeTemplateFileByTemplateIDAndPath(h(), t.ID, rel);
    db::RecipeTemplateFile f = row.ok() ? row.value : db::RecipeTemplateFile{};
    f.TemplateID = t.ID;
    f.Path = rel;
    f.IsDir = isDir;
    f.Name = name;
    std::string parent = rel.substr(0, rel.size() - name.size() - 1);
    if (parent.empty()) {
      f.ParentDirID.reset();
    } else {
      auto it = dirIDs.find(parent);
      if (it == dirIDs.end()) return utils::Error("Could not find parent directory at path " + parent);
      f.ParentDirID = it->second;
    }
    utils::Error err = f.ID ? f.Update(h()) : f.Create(h());
    if (err) return err;
    seen.insert(f.ID);
    if (!isDir) return {};
    dirIDs[rel] = f.ID;
    std::vector<std::pair<std::string, bool>> entries;
    std::error_code ec;
    for (fs::directory_iterator it(full, ec), end; !ec && it != end; it.increment(ec)) {
      auto st = it->symlink_status(ec);
      if (ec) break;
      entries.emplace_back(it->path().filename().string(), fs::is_directory(st));
    }
    if (ec) return utils::SystemError("open", full, ec.value());
    std::sort(entries.begin(), entries.end());
    for (const auto& [n, d] : entries) {
      if (utils::Error e = walk(full + "/" + n, n, d)) return e;
    }
    return {};
  };
  struct stat st;
  utils::Error err;
  if (::lstat(root.c_str(), &st) != 0) {
    err = utils::SystemError("lstat", root, errno);
  } else if (!S_ISDIR(st.st_mode)) {
    err = utils::Error(root + " is not a directory");
  } else {
    err = walk(root, t.Prefix, true);
  }
  if (err) {
    log().Error("Failed to traverse in path : " + root + " . Error: " + err.Text());
    return err;
  }
  auto rows = db::GetRecipeTemplateFilesByTemplateID(h(), t.ID);
  if (rows.err) return rows.err;
  for (auto& r : rows.value) {
    if (!seen.count(r.ID)) {
      if (utils::Error e = r.Delete(h())) log().Error(e.Text());
    }
  }
  return {};
}

utils::Error recipeCtrl::storeRecipeTemplateImage(const std::string& path, uint32_t templateID) {
  auto bytes = utils::ReadKeyfromFile(path);
  if (bytes.err) {
    log().Error(bytes.err.Text());
    return bytes.err;
  }
  if (static_cast<int64_t>(bytes.value.size()) > conf().MaxRecipeTemplateImageSizeKB * 1024) {
    std::string msg = "Image for recipe template " + std::to_string(templateID) + " exceeds max allowed size.";
    log().Error(msg);
    return utils::Error(msg);
  }
  auto ends = [&](const char* ext) {
    std::string e(ext);
    return path.size() >= e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0;
  };
  base::Result<std::string> dims;
  if (ends(".svg")) {
    dims = SvgDimensions(bytes.value);
  } else if (ends(".jpg") || ends(".jpeg") || ends(".png") || ends(".gif")) {
    dims = RasterDimensions(bytes.value);
  } else {
    dims.err = utils::Error("No Compatible Image found.");
  }
  if (dims.err) {
    log().Error(dims.err.Text());
    return dims.err;
  }
  auto row = db::GetRecipeTemplateImageByTemplateID(h(), templateID);
  db::RecipeTemplateImage img = row.ok() ? row.value : db::RecipeTemplateImage{};
  img.TemplateID = templateID;
  img.ImageName = fs::path(path).filename().string();
  img.Dimensions = dims.value;
  img.Size = static_cast<int64_t>(bytes.value.size());
  img.Encoding = "Base64";
  return img.ID ? img.Update(h()) : img.Create(h());
}

void recipeCtrl::removeRecipeTemplateFiles(const db::RecipeTemplate& t) {
  auto owner = getRecipeTemplateRepoName(t);
  if (owner.err) return;
  if (IsPathComponent(owner.value) && IsPathComponent(t.Prefix)) {
    std::error_code ec;
    fs::remove_all(conf().RecipeFolder + "/" + owner.value + "/" + t.Prefix, ec);
    if (ec) log().Error(ec.message());
  }
  if (utils::Error e = db::DeleteRecipeTemplateFilesByTemplateID(h(), t.ID)) log().Error(e.Text());
}

void recipeCtrl::removeRecipeTemplate(const db::RecipeTemplate& t) {
  if (utils::Error e = db::DeleteRecipeTemplatePermissionsByTemplateID(h(), t.ID)) log().Error(e.Text());
  if (utils::Error e = db::DeleteRecipeTemplateImageByTemplateID(h(), t.ID)) log().Error(e.Text());
  removeRecipeTemplateFiles(t);
  db::RecipeTemplate row = t;
  if (utils::Error e = row.Delete(h())) log().Error(e.Text());
}

}  // namespace models
