// The upload hooks: a template archive becomes a template, a single file lands in a folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


#include "base/crash_point.hpp"
#include "models/templates/inside.hpp"
#include "models/templates/templates.hpp"
#include "os/files.hpp"

namespace models {

namespace {

base::Error hookError(const uxlog::RequestLog& log, int status, const std::string& text,
                       const std::string& logLine = "") {
  log.Error(logLine.empty() ? text : logLine);
  return base::Error(text).WithStatus(status);
}

std::string baseName(const std::string& fileName) {
  return fileName.ends_with(".tar.gz") ? fileName.substr(0, fileName.size() - 7) : fileName;
}

}  // namespace

void recipeCtrl::cleanupUploadedRecipeTemplateFiles(const std::string& uploadID, const std::string& folder) {
  if (IsPathComponent(uploadID)) {
    for (const std::string& p : {conf().RecipeTmpFolder + "/" + uploadID, conf().RecipeTmpFolder + "/" + uploadID + ".info"}) {
      if (::unlink(p.c_str()) != 0 && errno != ENOENT) log().Error(os::SystemError("remove", p, errno));
    }
  }
  if (!folder.empty()) {
    if (base::Error e = inside::RemoveTree(folder)) log().Error(e.Text());
  }
}

base::Error recipeCtrl::RecipeTemplatePreUpload(const std::string& fileName, const std::string& role,
                                                 const CreateRecipeTemplateOpts& o) {
  (void)role;
  if (!fileName.ends_with(".tar.gz")) {
    return hookError(log(), 406, "Unacceptable file type.", "Given file extensions " + o.RecipeName + " is not supported.");
  }
  if (o.RecipeName.empty()) return hookError(log(), 400, "File name cannot be empty.", "New recipe name can not be empty");
  if (!IsPathComponent(baseName(fileName)) || o.RecipeName.find('/') != std::string::npos ||
      !IsPathComponent(baseName(o.RecipeName))) {
    return hookError(log(), 400, "File name must be a single path component.");
  }
  if (auto t = db::GetRecipeTemplateByName(h(), o.RecipeName); t.ok()) {
    return hookError(log(), 409, "Recipe name " + o.RecipeName + " already exists.");
  }
  return {};
}

base::Error recipeCtrl::RecipeTemplatePreFinishUpload(const std::string& uploadID, const std::string& fileName,
                                                       const std::string& role, const CreateRecipeTemplateOpts& o) {
  struct Cleanup {
    recipeCtrl* rc;
    std::string id;
    ~Cleanup() { rc->cleanupUploadedRecipeTemplateFiles(id, ""); }
  } cleanup{this, uploadID};
  if (base::Error e = RecipeTemplatePreUpload(fileName, role, o)) return e;
  if (!IsPathComponent(uploadID)) return hookError(log(), 500, "Could not extract recipe files.");
  std::string base = baseName(fileName);
  std::string prefix = baseName(o.RecipeName) + "_" + DateTimeSuffix(now());
  std::string folder = userFolder() + "/" + prefix;
  // Each upload unpacks into a folder of its own. The name and the template folder are held
  // until the rows are committed: a second upload of the name (which, in the same second,
  // would aim at the same folder) loses as a taken name does.
  std::string tmp = userFolder() + "/" + UnpackEntry(uploadID);
  Claim claim({NameClaim(o.RecipeName), folder, tmp});
  if (!claim.ok()) return hookError(log(), 409, "Recipe name " + o.RecipeName + " already exists.");
  if (base::Error e = os::CreateIfNotExists(userFolder(), 0777)) {
    return hookError(log(), 500, "Could not create folder for recipe files.", e.Text());
  }
  if (::mkdir(tmp.c_str(), 0777) != 0) {
    return hookError(log(), 500, "Could not create folder for recipe files.", os::SystemError("mkdir", tmp, errno));
  }
  struct TmpCleanup {
    std::string path;
    ~TmpCleanup() { inside::RemoveTree(path); }
  } tmpCleanup{tmp};
  std::string data = conf().RecipeTmpFolder + "/" + uploadID;
  // Each member is checked and then written as the check read it, by the same reader: all
  // below the one top folder, no absolute names, no "..", no hard links, links relative and
  // without "..", a bounded size and count. Owners and set-ID bits are never taken over.
  int64_t limitMB = conf().MaxRecipeTemplateUnpackedSizeMB;
  log().Info("Unpacking " + data + " into " + tmp);
  if (base::Error e = UnpackArchive(data, base, limitMB * 1048576, conf().MaxRecipeTemplateArchiveMembers, tmp)) {
    return hookError(log(), 500, "Could not extract recipe files.", e.Text());
  }
  // The upload's data is no longer needed: gone now, a crash cannot leave it behind.
  cleanupUploadedRecipeTemplateFiles(uploadID, "");
  base::CrashPoint("templates.upload.unpacked");
  if (os::Exists(folder) || ::rename((tmp + "/" + base).c_str(), folder.c_str()) != 0) {
    return hookError(log(), 500, "Could not move recipe files.", os::SystemError("rename", tmp + "/" + base, errno));
  }
  struct FolderCleanup {
    std::string path;
    bool keep = false;
    ~FolderCleanup() {
      if (!keep) inside::RemoveTree(path);
    }
  } dropFolder{folder};
  base::CrashPoint("templates.upload.moved");
  struct stat st;
  std::string from = "metadata/" + base + ".json";
  if (::lstat((folder + "/" + from).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      inside::Rename(folder, from, "metadata/" + prefix + ".json")) {
    return hookError(log(), 500, "Could not find the metadata .json file.", "no regular file " + folder + "/" + from);
  }
  // The rows of the new template, its file rows, rights and logo are committed together: a
  // failure or a crash before the commit leaves no row of it.
  Transaction tx(*this);
  if (base::Error e = tx.Begin()) return hookError(log(), 500, "Could not create DB entries.", e.Text());
  db::RecipeTemplate t;
  t.Name = o.RecipeName;
  t.Description = o.Description;
  t.Version = o.Version;
  t.Category = o.Category;
  t.Prefix = prefix;
  t.CreatedBy = role;
  t.IsHidden = o.Hide;
  if (base::Error e = t.Create(h())) {
    // The name taken meanwhile by another road (a clone, a repository) is a taken name.
    if (auto other = db::GetRecipeTemplateByName(ctx_.DB(), o.RecipeName); other.ok()) {
      return hookError(log(), 409, "Recipe name " + o.RecipeName + " already exists.", e.Text());
    }
    return hookError(log(), 500, "Could not create DB entries.", e.Text());
  }
  base::CrashPoint("templates.upload.row");
  std::lock_guard<std::mutex> g(TemplateLock(t.ID));
  if (base::Error e = updateDBRecipeTemplateFiles(t)) {
    return hookError(log(), 500, "Could not create DB entries for files.", e.Text());
  }
  base::CrashPoint("templates.upload.file_rows");
  addRecipeTemplatesDefaultPermissions(t);
  base::CrashPoint("templates.upload.rights");
  if (!o.Image.empty()) {
    auto up = UploadRecipeImage(RecipeImage{o.Image, o.Size, o.Dimensions, o.Encoding}, t.ID, role);
    if (up.err) return hookError(log(), 500, "Could not create DB entries for image.", up.err.Text());
    if (base::Error e = updateDBRecipeTemplateFiles(t)) {
      return hookError(log(), 500, "Could not create DB entries for files.", e.Text());
    }
  }
  if (base::Error e = tx.Commit()) return hookError(log(), 500, "Could not create DB entries.", e.Text());
  dropFolder.keep = true;
  base::CrashPoint("templates.upload.committed");
  return {};
}

base::Error recipeCtrl::RecipeTemplateFilePreUpload(uint32_t templateID, const std::string& name, int64_t parentID,
                                                     const std::string& role) {
  if (name.empty()) return hookError(log(), 400, "File name cannot be empty.", "New recipe file name can not be empty");
  if (!IsPathComponent(name)) return hookError(log(), 400, "File name must be a single path component.");
  auto t = db::GetRecipeTemplate(h(), templateID);
  if (t.err) return hookError(log(), 404, "Recipe does not exist.");
  if (parentID <= 0 || parentID > UINT32_MAX) return hookError(log(), 404, "Recipe parent folder does not exist.");
  auto dir = db::GetRecipeTemplateFileByIDAndTemplateID(h(), static_cast<uint32_t>(parentID), templateID);
  if (dir.err) return hookError(log(), 404, "Recipe parent folder does not exist.");
  auto p = rights(templateID, role);
  if (p.err || !p.value.Write) return hookError(log(), 403, "You have no write permission to recipe template.");
  return {};
}

base::Error recipeCtrl::RecipeTemplateFilePreFinishUpload(const std::string& uploadID, uint32_t templateID,
                                                           const std::string& name, int64_t parentID,
                                                           const std::string& role) {
  struct Cleanup {
    recipeCtrl* rc;
    std::string id;
    ~Cleanup() { rc->cleanupUploadedRecipeTemplateFiles(id, ""); }
  } cleanup{this, uploadID};
  if (base::Error e = RecipeTemplateFilePreUpload(templateID, name, parentID, role)) return e;
  auto t = db::GetRecipeTemplate(h(), templateID);
  auto dir = db::GetRecipeTemplateFileByIDAndTemplateID(h(), static_cast<uint32_t>(parentID), templateID);
  if (t.err || dir.err) return hookError(log(), 404, "Recipe parent folder does not exist.");
  auto owner = getRecipeTemplateRepoName(t.value);
  if (owner.err || !IsPathComponent(owner.value) || !IsPathComponent(uploadID)) {
    return hookError(log(), 500, "Could not find recipe template repository.");
  }
  std::string rel = dir.value.Path + "/" + name;
  std::string prefixRoot = "/" + t.value.Prefix;
  if (!dir.value.IsDir || dir.value.Path.find("/..") != std::string::npos ||
      (dir.value.Path != prefixRoot && !dir.value.Path.starts_with(prefixRoot + "/"))) {
    return hookError(log(), 500, "Could not move file.", "parent is not a folder of the template: " + dir.value.Path);
  }
  std::string root = conf().RecipeFolder + "/" + owner.value + "/" + t.value.Prefix;
  std::string below = rel.substr(prefixRoot.size() + 1);
  // The data is copied beside the template folder first and then moved into place in one
  // step: the target is the old file or the whole new one, never a part.
  std::string staged = conf().RecipeFolder + "/" + owner.value + "/" + UploadFileEntry(uploadID);
  Claim claim({staged});
  if (!claim.ok()) return hookError(log(), 409, "The upload is being placed.");
  struct Staged {
    std::string path;
    ~Staged() { ::unlink(path.c_str()); }
  } cleanupStaged{staged};
  if (base::Error e = os::Copy(conf().RecipeTmpFolder + "/" + uploadID, staged)) {
    return hookError(log(), 500, "Could not move file.", e.Text());
  }
  cleanupUploadedRecipeTemplateFiles(uploadID, "");
  base::CrashPoint("templates.file.copied");
  // Under the template's lock, like every other change of its folder.
  std::lock_guard<std::mutex> g(TemplateLock(templateID));
  if (rel == prefixRoot + "/metadata/" + t.value.Prefix + ".json") {
    // A resources file that does not parse would break every later read: the old one stays.
    auto parsed = getResourcesFromFile(staged);
    if (parsed.err) return hookError(log(), 422, "The resources file is not valid: " + parsed.err.Text());
  }
  if (base::Error e = inside::MoveInto(staged, root, below)) {
    return hookError(log(), 500, "Could not move file.", e.Text());
  }
  base::CrashPoint("templates.file.placed");
  // The rescan adds the file's row once, whatever rows the folder had before.
  if (base::Error e = updateDBRecipeTemplateFiles(t.value)) log().Error(e.Text());
  return {};
}

}  // namespace models
