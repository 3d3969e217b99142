// The start-up repair of the template library: what a crash left half made or half removed.
//
// The roads that write leave, when cut short, only these: the library's own temporary entries
// in an owner folder (an archive's unpack folder, a single file on its way, an export's
// archive, a template folder set aside for removal) and, in the user folder, a template folder
// whose rows were never committed. Template rows are written in one transaction with their
// file rows and rights, so no half-made row survives a crash.
//
// An upload whose last byte arrived but whose finish never ended stays in the upload store,
// whole and taken over by no one. It is removed, not finished again: the store keeps the
// client's metadata but not who sent it, and the finish needs the caller's role (the new
// template's creator and rights, the Write right on a file's template). Its client got no
// answer to its last request, so it has to send the upload again.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>

#include "models/templates/inside.hpp"
#include "models/templates/templates.hpp"
#include "os/files.hpp"
#include "db/accounts/role.hpp"
#include "tus/tus.hpp"

namespace models {

namespace {

// Whatever this process writes into the upload store comes after this moment.
const std::chrono::system_clock::time_point kProcessStarted = std::chrono::system_clock::now();

// Finished uploads of the run before: the finishes of this run's own are left to themselves.
void removeUploadsCutShort(app::Context& ctx) {
  const std::string& folder = ctx.Conf().RecipeTmpFolder;
  if (folder.empty()) return;
  for (const auto& u : tus::FileStore(folder).RemoveFinished(kProcessStarted)) {
    auto name = u.MetaData.find("name");
    ctx.Log().Warn("Removed upload ", u.ID, " (", u.Size, " bytes, \"", name == u.MetaData.end() ? "" : name->second,
                   "\"): the server stopped before its finish ended; it has to be sent again.");
  }
}

// An export's archive of another process: "<prefix>.tar.gz.<token>-<n>".
bool staleExport(const std::string& name) {
  auto at = name.rfind(".tar.gz.");
  if (at == std::string::npos) return false;
  std::string rest = name.substr(at + 8);
  auto dash = rest.find('-');
  if (dash == std::string::npos || dash == 0) return false;
  std::string n = rest.substr(dash + 1);
  return !n.empty() && n.find_first_not_of("0123456789") == std::string::npos &&
         rest.find_first_not_of("0123456789abcdef") == dash && rest.substr(0, dash) != ExportRunToken();
}

std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(std::move(n));
  }
  ::closedir(d);
  return out;
}

}  // namespace

void RepairRecipeTemplatesAfterJorvRestart(app::Context& ctx) {
  const auto& log = ctx.Log();
  const auto& conf = ctx.Conf();
  removeUploadsCutShort(ctx);
  // Nothing is removed on a guess: without the rows, nothing is looked at.
  auto all = db::GetAllRecipeTemplates(ctx.DB());
  auto repos = db::GetAllRecipeTemplateRepos(ctx.DB());
  if (all.err || repos.err) {
    log.Error("Recipe template folders not checked: ", (all.err ? all.err : repos.err).Text());
    return;
  }
  std::set<std::string> prefixes;
  for (const auto& t : all.value) prefixes.insert(t.Prefix);
  std::vector<std::string> owners{conf.UserRecipesFolderName};
  for (const auto& r : repos.value) {
    if (IsPathComponent(r.Name) && r.Name != conf.UserRecipesFolderName) owners.push_back(r.Name);
  }
  for (const auto& owner : owners) {
    if (!IsPathComponent(owner)) continue;
    const std::string folder = conf.RecipeFolder + "/" + owner;
    const bool userFolder = owner == conf.UserRecipesFolderName;
    for (const auto& name : entries(folder)) {
      if (prefixes.count(name)) continue;
      const std::string path = folder + "/" + name;
      Claim claim({path});
      if (!claim.ok()) continue;  // an operation of this process is working on it
      // A template made since the rows were read holds its folder's name until it is committed.
      if (auto row = db::GetRecipeTemplateByPrefix(ctx.DB(), name); !db::IsRecordNotFound(row.err)) continue;
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) continue;
      const std::string removing = RemovingEntry("");
      if (name.starts_with(removing)) {
        std::string prefix = name.substr(removing.size());
        std::string back = folder + "/" + prefix;
        Claim again({back});
        auto row = db::GetRecipeTemplateByPrefix(ctx.DB(), prefix);
        if (!again.ok() || (row.err && !db::IsRecordNotFound(row.err))) continue;
        // The rows are still there: the removal never happened.
        if (row.ok() && !os::Exists(back) && ::rename(path.c_str(), back.c_str()) == 0) {
          log.Info("Recipe template folder ", back, " put back: its template was not removed.");
          continue;
        }
      } else if (!name.starts_with(UnpackEntry("")) && !name.starts_with(UploadFileEntry("")) &&
                 !(S_ISREG(st.st_mode) && staleExport(name)) && !(userFolder && S_ISDIR(st.st_mode))) {
        continue;
      }
      log.Info("Removing ", path, ": left by an operation that did not finish.");
      if (base::Error e = inside::RemoveTree(path)) log.Error(e.Text());
    }
  }
  recipeCtrl rc(ctx);
  for (const auto& t : all.value) {
    if (t.RepositoryID) continue;
    std::lock_guard<std::mutex> g(TemplateLock(t.ID));
    // A file placed just before a crash gets its row.
    if (base::Error e = rc.updateDBRecipeTemplateFiles(t)) log.Error(e.Text());
    // A local template no role may see holds its name for good (older builds left such rows
    // when they stopped between the row and its rights): the administrators get their default
    // rights on it, so that it can be seen and removed.
    auto rights = db::GetRecipeTemplatePermissionsByTemplateID(ctx.DB(), t.ID);
    if (rights.ok() && rights.value.empty()) {
      log.Info("Recipe template ", t.ID, " (", t.Name, ") had no rights: given to admin.");
      rc.addRecipeTemplateDefaultPermissionsForRole(t, db::AdminRole());
    }
  }
  log.Info("Recipe template folders checked after the restart.");
}

}  // namespace models
