// The upload hooks: a template archive becomes a template, a single file lands in a folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "models/templates/templates.hpp"
#include "os/files.hpp"
#include "os/process.hpp"

namespace models {

namespace fs = std::filesystem;

namespace {

utils::Error hookError(const uxlog::RequestLog& log, int status, const std::string& text,
                       const std::string& logLine = "") {
  log.Error(logLine.empty() ? text : logLine);
  return utils::Error(text).WithStatus(status);
}

std::string baseName(const std::string& fileName) {
  return fileName.ends_with(".tar.gz") ? fileName.substr(0, fileName.size() - 7) : fileName;
}

}  // namespace

void recipeCtrl::cleanupUploadedRecipeTemplateFiles(const std::string& uploadID, const std::string& folder) {
  if (IsPathComponent(uploadID)) {
    for (const std::string& p : {conf().RecipeTmpFolder + "/" + uploadID, conf().RecipeTmpFolder + "/" + uploadID + ".info"}) {
      if (::unlink(p.c_str()) != 0 && errno != ENOENT) log().Error(utils::SystemError("remove", p, errno));
    }
  }
  if (!folder.empty()) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (ec) log().Error(ec.message());
  }
}

utils::Error recipeCtrl::RecipeTemplatePreUpload(const std::string& fileName, const std::string& role,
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

utils::Error recipeCtrl::RecipeTemplatePreFinishUpload(const std::string& uploadID, const std::string& fileName,
                                                       const std::string& role, const CreateRecipeTemplateOpts& o) {
  struct Cleanup {
    recipeCtrl* rc;
    std::string id;
    ~Cleanup() { rc->cleanupUploadedRecipeTemplateFiles(id, ""); }
  } cleanup{this, uploadID};
  if (utils::Error e = RecipeTemplatePreUpload(fileName, role, o)) return e;
  if (!IsPathComponent(uploadID)) return hookError(log(), 500, "Could not extract recipe files.");
  std::string base = baseName(fileName);
  std::string prefix = baseName(o.RecipeName) + "_" + DateTimeSuffix(now());
  std::string folder = userFolder() + "/" + prefix;
  std::string tmp = folder + "_tmp";
  std::string data = conf().RecipeTmpFolder + "/" + uploadID;
  if (utils::Error e = utils::CreateIfNotExists(tmp, 0777)) {
    return hookError(log(), 500, "Could not create folder for recipe files.", e.Text());
  }
  struct TmpCleanup {
    std::string path;
    ~TmpCleanup() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } tmpCleanup{tmp};
  // Members are checked before tar writes anything: all below the one top folder, no absolute
  // names, no "..", no hard links, links relative and without "..", and a bounded size.
  int64_t limitMB = conf().MaxRecipeTemplateUnpackedSizeMB;
  if (utils::Error e = CheckArchive(data, base, limitMB * 1048576)) {
    return hookError(log(), 500, "Could not extract recipe files.", e.Text());
  }
  // Owners and set-ID bits from the archive are not taken over, also when the server runs as root.
  std::vector<std::string> argv{"tar", "--no-same-owner", "--no-same-permissions", "-xf", data, "-C", tmp};
  log().Info("Run command: tar --no-same-owner --no-same-permissions -xf " + data + " -C " + tmp);
  auto r = utils::RunCommand(argv, true, 3600);
  if (r.err || r.exit_status != 0) {
    return hookError(log(), 500, "Could not extract recipe files.", r.err ? r.err.Text() : r.output);
  }
  if (utils::Exists(folder) || ::rename((tmp + "/" + base).c_str(), folder.c_str()) != 0) {
    return hookError(log(), 500, "Could not move recipe files.", utils::SystemError("rename", tmp + "/" + base, errno));
  }
  auto dropFolder = [&] {
    std::error_code ec;
    fs::remove_all(folder, ec);
  };
  std::string from = folder + "/metadata/" + base + ".json", to = folder + "/metadata/" + prefix + ".json";
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::rename(from.c_str(), to.c_str()) != 0) {
    dropFolder();
    return hookError(log(), 500, "Could not find the metadata .json file.", "no regular file " + from);
  }
  db::RecipeTemplate t;
  t.Name = o.RecipeName;
  t.Description = o.Description;
  t.Version = o.Version;
  t.Category = o.Category;
  t.Prefix = prefix;
  t.CreatedBy = role;
  t.IsHidden = o.Hide;
  if (utils::Error e = t.Create(h())) {
    dropFolder();
    return hookError(log(), 500, "Could not create DB entries.", e.Text());
  }
  std::lock_guard<std::mutex> g(TemplateLock(t.ID));
  if (utils::Error e = updateDBRecipeTemplateFiles(t)) {
    db::DeleteRecipeTemplateFilesByTemplateID(h(), t.ID);
    t.Delete(h());
    dropFolder();
    return hookError(log(), 500, "Could not create DB entries for files.", e.Text());
  }
  addRecipeTemplatesDefaultPermissions(t);
  if (!o.Image.empty()) {
    auto up = UploadRecipeImage(RecipeImage{o.Image, o.Size, o.Dimensions, o.Encoding}, t.ID, role);
    if (up.err) {
      removeRecipeTemplate(t);
      return hookError(log(), 500, "Could not create DB entries for image.", up.err.Text());
    }
    updateDBRecipeTemplateFiles(t);
  }
  return {};
}

utils::Error recipeCtrl::RecipeTemplateFilePreUpload(uint32_t templateID, const std::string& name, int64_t parentID,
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

utils::Error recipeCtrl::RecipeTemplateFilePreFinishUpload(const std::string& uploadID, uint32_t templateID,
                                                           const std::string& name, int64_t parentID,
                                                           const std::string& role) {
  struct Cleanup {
    recipeCtrl* rc;
    std::string id;
    ~Cleanup() { rc->cleanupUploadedRecipeTemplateFiles(id, ""); }
  } cleanup{this, uploadID};
  if (utils::Error e = RecipeTemplateFilePreUpload(templateID, name, parentID, role)) return e;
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
  std::string target = conf().RecipeFolder + "/" + owner.value + rel;
  // Under the template's lock, like every other change of its folder.
  std::lock_guard<std::mutex> g(TemplateLock(templateID));
  bool isResources = rel == prefixRoot + "/metadata/" + t.value.Prefix + ".json";
  std::string previous;
  bool hadPrevious = false;
  if (isResources) {
    auto old = utils::ReadKeyfromFile(target);
    hadPrevious = old.ok();
    previous = old.value;
  }
  {
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return hookError(log(), 500, "Could not move file.", "target is not a regular file: " + target);
    }
    utils::Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (out.fd < 0) return hookError(log(), 500, "Could not move file.", utils::SystemError("open", target, errno));
    if (utils::Error e = utils::Copy(conf().RecipeTmpFolder + "/" + uploadID, target)) {
      return hookError(log(), 500, "Could not move file.", e.Text());
    }
  }
  if (isResources) {
    // A resources file that does not parse would break every later read: the old one stays.
    auto parsed = getResourcesFromFile(target);
    if (parsed.err) {
      if (hadPrevious) {
        utils::Fd fd(::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
        if (fd.fd >= 0) utils::WriteAll(fd.fd, previous.data(), previous.size(), target);
      }
      return hookError(log(), 422, "The resources file is not valid: " + parsed.err.Text());
    }
  }
  // The rescan adds the file's row once, whatever rows the folder had before.
  if (utils::Error e = updateDBRecipeTemplateFiles(t.value)) log().Error(e.Text());
  return {};
}

}  // namespace models
