// Recipe template repositories and their sync.
#include <curl/curl.h>

#include <filesystem>
#include <map>
#include <set>
#include <memory>

#include "app/jobs.hpp"
#include "base/keyed_mutex.hpp"
#include "app/tasks.hpp"
#include "models/templates/refusal.hpp"
#include "models/templates/templates.hpp"
#include "os/archive.hpp"
#include "os/files.hpp"
#include "os/process.hpp"

namespace models {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultRepo = "orvella";
constexpr int kDownloadTimeoutSecs = 3600;

using templates_detail::refuse;

// One sync per repository at a time; never destroyed, like the template locks.
std::mutex& repoLock(uint32_t id) {
  static auto& locks = *new base::KeyedMutex<std::string>;
  return locks[std::to_string(id)];
}

struct ParsedURL {
  std::string scheme, host, port, path;
};

// The parts of an absolute URL, read by libcurl's URL parser.
base::Result<ParsedURL> parseURL(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return {{}, utils::Error("parse \"" + url + "\": invalid URL")};
  }
  auto part = [&](CURLUPart p) {
    char* v = nullptr;
    std::string out;
    if (curl_url_get(u.get(), p, &v, 0) == CURLUE_OK && v) out = v;
    curl_free(v);
    return out;
  };
  ParsedURL p{part(CURLUPART_SCHEME), part(CURLUPART_HOST), part(CURLUPART_PORT), part(CURLUPART_PATH)};
  if (p.host.empty()) return {{}, utils::Error("parse \"" + url + "\": no host")};
  return {p, {}};
}

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

base::Result<std::string> recipeCtrl::repoDownloadFolder(const std::string& url) const {
  auto p = parseURL(trimmed(url));
  if (p.err) return {{}, p.err};
  std::string path = p.value.path == "/" ? "" : trimmed(p.value.path);
  if (path.find("/..") != std::string::npos) return {{}, utils::Error("URL path leaves its folder: " + url)};
  return {conf().RecipeTmpFolder + "/" + p.value.host + (p.value.port.empty() ? "" : ":" + p.value.port) + path, {}};
}

// Whether a repository name and URL can be used: the name becomes a folder next to the user
// templates' folder, the URL the argument of the download.
bool RepoRequestUsable(const std::string& name, const std::string& url, const std::string& userFolderName) {
  if (!IsPathComponent(name) || name == userFolderName) return false;
  auto p = parseURL(url);
  if (p.err) return false;
  return (p.value.scheme == "http" || p.value.scheme == "https") && url.starts_with(p.value.scheme + "://");
}

base::Result<base::Empty> recipeCtrl::AddDefaultRecipeTemplateRepo() {
  std::string folder = userFolder();
  log().Info("Creating: " + folder);
  if (utils::Error e = utils::CreateIfNotExists(folder, 0777)) {
    return {{}, refuse(log(), 500, 10113144, e.Text())};
  }
  return AddRecipesRepository(kDefaultRepo, conf().RecipeURL);
}

base::Result<Json> recipeCtrl::GetRecipesRepositories() {
  auto rows = db::GetAllRecipeTemplateRepos(h());
  if (rows.err) return {{}, refuse(log(), 500, 10113183, "Recipe template repositories not found.", rows.err.Text())};
  Json out = Json::array();
  for (const auto& r : rows.value) out.push_back({{"id", r.ID}, {"name", r.Name}, {"url", r.URL}, {"status", r.Status}});
  return {out, {}};
}

base::Result<base::Empty> recipeCtrl::AddRecipesRepository(const std::string& name, const std::string& url) {
  static std::mutex addMu;  // two adds of one name or URL cannot both pass the checks
  std::lock_guard<std::mutex> g(addMu);
  if (auto r = db::GetRecipeTemplateRepoByName(h(), name); r.ok()) {
    if (name == kDefaultRepo) {
      return {{}, refuse(log(), 403, 10113280, "You cannot add a Recipe Repository with the name of the default one.")};
    }
    return {{}, refuse(log(), 409, 10113191, "Name is already in use by another recipe template repository.",
                       "Recipe Template repo name " + name + " already in use.")};
  }
  if (auto r = db::GetRecipeTemplateRepoByURL(h(), url); r.ok()) {
    return {{}, refuse(log(), 409, 10113199, "URL is already in use by another recipe template repository.",
                       "Recipe Template repo URL " + url + " already in use.")};
  }
  db::RecipeTemplateRepos row;
  row.Name = name;
  row.URL = url;
  row.Status = "enabled";
  if (utils::Error e = row.Create(h())) {
    return {{}, refuse(log(), 404, 10113184, "Recipe template repositories not found.", e.Text())};
  }
  log().Info("Enable Recipe Repo");
  if (auto en = EnableRecipesRepository(row.ID); en.err) {
    return {{}, refuse(log(), 404, 10113194, "Failed to enable recipe template repository.", en.err.Text())};
  }
  return {{}, {}};
}

base::Result<base::Empty> recipeCtrl::EnableRecipesRepository(uint32_t id) {
  auto r = db::GetRecipeTemplateRepo(h(), id);
  if (r.err) return {{}, refuse(log(), 404, 10113185, "Recipe template repositories not found.", r.err.Text())};
  r.value.Status = "enabled";
  if (utils::Error e = r.value.Update(h())) log().Error(e.Text());
  auto logLine = log();
  app::Jobs().Start([logLine, id](std::stop_token) {
    app::Context job = app::Context::Job(logLine.RequestID, logLine.LoggedInUser);
    NewRecipeCtrl(job).UpdateRecipeTemplatesFromRepo(id);
  });
  return {{}, {}};
}

base::Result<base::Empty> recipeCtrl::DisableRecipesRepository(uint32_t id) {
  auto r = db::GetRecipeTemplateRepo(h(), id);
  if (r.err) return {{}, refuse(log(), 404, 10113197, "Recipe template repositories not found.", r.err.Text())};
  if (r.value.Name == kDefaultRepo) {
    return {{}, refuse(log(), 403, 10113193, "Default recipes template repository can not be modified.")};
  }
  // Not while a sync of this repository is running: it would bring the templates back.
  std::lock_guard<std::mutex> g(repoLock(id));
  r.value.Status = "disabled";
  if (utils::Error e = r.value.Update(h())) log().Error(e.Text());
  log().Info("Search for template with repo id : " + std::to_string(id));
  auto ts = db::GetRecipeTemplatesByRepository(h(), id);
  if (ts.err) return {{}, refuse(log(), 404, 10113198, "Recipe templates not found.", ts.err.Text())};
  for (const auto& t : ts.value) {
    log().Info("Remove rcp template with id :" + std::to_string(t.ID));
    std::lock_guard<std::mutex> tg(TemplateLock(t.ID));
    removeRecipeTemplate(t);
  }
  return {{}, {}};
}

base::Result<base::Empty> recipeCtrl::RemoveRecipesRepository(uint32_t id) {
  auto r = db::GetRecipeTemplateRepo(h(), id);
  if (r.err) return {{}, refuse(log(), 404, 10113196, "Recipe template repositories not found.", r.err.Text())};
  if (r.value.Name == kDefaultRepo) {
    return {{}, refuse(log(), 403, 10113192, "Default recipes template repository can not be modified.")};
  }
  if (auto d = DisableRecipesRepository(id); d.err) {
    return {{}, refuse(log(), 404, 10113195, "Failed to disable recipe template repository.", d.err.Text())};
  }
  if (utils::Error e = r.value.Delete(h())) log().Error(e.Text());
  return {{}, {}};
}

base::Result<base::Empty> recipeCtrl::UpdateRecipeTemplates() {
  log().Info("update recipes");
  auto rows = db::GetAllRecipeTemplateRepos(h());
  if (rows.err) {
    std::string msg = "Can not get Recipe Template Repo from DB. Error: " + rows.err.Text();
    log().Error(msg);
    return {{}, utils::Error(msg).WithStatus(404)};
  }
  auto logLine = log();
  for (const auto& r : rows.value) {
    if (r.Status != "enabled") continue;
    uint32_t id = r.ID;
    app::Jobs().Start([logLine, id](std::stop_token) {
      app::Context job = app::Context::Job(logLine.RequestID, logLine.LoggedInUser);
      NewRecipeCtrl(job).UpdateRecipeTemplatesFromRepo(id);
    });
  }
  return {{}, {}};
}

base::Result<base::Empty> recipeCtrl::UpdateRecipeTemplatesFromRepo(uint32_t repoID) {
  std::lock_guard<std::mutex> g(repoLock(repoID));
  auto r = db::GetRecipeTemplateRepo(h(), repoID);
  if (r.err) return {{}, refuse(log(), 500, 10113186, "Recipe template repository not found.", r.err.Text())};
  if (r.value.Status != "enabled") return {{}, {}};
  log().Info("Creating: " + conf().RecipeTmpFolder);
  if (utils::Error e = utils::CreateIfNotExists(conf().RecipeTmpFolder, 0777)) {
    return {{}, refuse(log(), 500, 10113143, e.Text())};
  }
  if (!IsPathComponent(r.value.Name) || r.value.Name == conf().UserRecipesFolderName) {
    return {{}, refuse(log(), 500, 10113144, "Repository name is not usable as a folder: " + r.value.Name)};
  }
  std::string repoFolder = conf().RecipeFolder + "/" + r.value.Name;
  log().Info("Creating: " + repoFolder);
  if (utils::Error e = utils::CreateIfNotExists(repoFolder, 0777)) return {{}, refuse(log(), 500, 10113144, e.Text())};
  if (utils::Error e = downloadRecipeTemplatesFiles(repoID)) return {{}, e.WithStatus(500)};
  if (utils::Error e = updateLocalRecipeTemplates(repoID)) log().Error(e.Text());
  log().Info("Recipes Templates Updated.");
  return {{}, {}};
}

utils::Error recipeCtrl::downloadRecipeTemplatesFiles(uint32_t repoID) {
  auto r = db::GetRecipeTemplateRepo(h(), repoID);
  if (r.err) return refuse(log(), 500, 10113187, "Recipe template repository not found.", r.err.Text());
  std::string u = trimmed(r.value.URL);
  auto d = repoDownloadFolder(u);
  if (d.err) return refuse(log(), 500, 10113151, d.err.Text(), "Url parse returned an err: " + d.err.Text());
  log().Info("Downloading: " + u + "/");
  std::vector<std::string> argv{"wget", "--recursive", "--no-parent", u + "/", "-P", conf().RecipeTmpFolder};
  // A repository that stops answering must not hold its sync (and its lock) for ever.
  auto res = utils::RunCommand(argv, true, kDownloadTimeoutSecs);
  if (res.err || res.exit_status != 0) {
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    return refuse(log(), 500, 10113145, "Failed to download recipe templates.", "Command failed: " + line);
  }
  log().Info("Downloaded recipe templates from " + u + "/");
  log().Info("Verifying recipes templates from path " + d.value);
  if (utils::Error e = utils::Copy(d.value + "/recipes.json", conf().RecipeFolder + "/" + r.value.Name + "/recipes.json")) {
    return refuse(log(), 500, 10113152, e.Text());
  }
  return {};
}

utils::Error recipeCtrl::updateLocalRecipeTemplates(uint32_t repoID) {
  auto r = db::GetRecipeTemplateRepo(h(), repoID);
  if (r.err) return refuse(log(), 500, 10113188, "Recipe template repository not found.", r.err.Text());
  std::string listPath = conf().RecipeFolder + "/" + r.value.Name + "/recipes.json";
  log().Info("Read json file :" + listPath);
  auto text = utils::ReadKeyfromFile(listPath);
  if (text.err) return text.err;
  Json list = Json::parse(text.value, nullptr, false);
  if (list.is_discarded() || !list.is_object() || !list.contains("recipes") || !list["recipes"].is_array()) {
    return utils::Error("json: recipes.json is not a template list");
  }
  std::set<std::string> listed;
  for (const auto& e : list["recipes"]) {
    if (!e.is_object()) continue;
    auto str = [&](const char* k) {
      auto it = e.find(k);
      return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string name = str("name"), prefix = str("recipe_prefix");
    bool hide = e.contains("hide") && e["hide"].is_boolean() && e["hide"].get<bool>();
    listed.insert(name);
    if (!IsPathComponent(prefix)) {  // (a)
      log().Error("Recipe Template entry " + name + " has an unusable prefix: " + prefix);
      continue;
    }
    auto existing = db::GetRecipeTemplateByName(h(), name);
    if (existing.err) {  // (b)
      if (auto other = db::GetRecipeTemplateByPrefix(h(), prefix); other.ok()) {
        log().Error("Recipe Template with name " + name + " does not exist while prefix is in use.");
        continue;
      }
      // Without a checksum the archive cannot be checked: such an entry is not created.
      auto dl = repoDownloadFolder(r.value.URL);
      auto sum = dl.err ? base::Result<std::string>{{}, dl.err} : utils::ReadKeyfromFile(dl.value + "/" + prefix + ".hash");
      if (sum.err || sum.value.find_first_not_of(" \t\r\n\v\f") == std::string::npos) {
        log().Error("Recipe Template " + name + " has no usable checksum; it is not created.");
        continue;
      }
      db::RecipeTemplate t;
      t.Name = name;
      t.Description = str("description");
      t.Version = str("version");
      t.Category = str("category");
      t.Prefix = prefix;
      t.IsHidden = hide;
      t.IsReserved = true;
      t.RepositoryID = repoID;
      if (utils::Error err = t.Create(h())) {
        log().Error(err.Text());
        continue;
      }
      addRecipeTemplatesDefaultPermissions(t);
      if (utils::Error err = updateRepoRecipeTemplateFiles(t)) log().Error(err.Text());
      continue;
    }
    db::RecipeTemplate& t = existing.value;
    if (!t.IsReserved && !t.CreatedBy.empty()) {  // (d)
      log().Info("Recipe template name already exists but not from the Orvella repo.");
      continue;
    }
    // (c) One template listed by two repositories stays with the one that holds it.
    if (t.RepositoryID && *t.RepositoryID != repoID) {
      if (auto holder = db::GetRecipeTemplateRepo(h(), *t.RepositoryID); holder.ok() && holder.value.Status == "enabled") {
        log().Error("Recipe Template with name " + name + " is held by another repository.");
        continue;
      }
    }
    if (prefix != t.Prefix) {
      if (auto other = db::GetRecipeTemplateByPrefix(h(), prefix); other.ok()) {
        log().Error("Recipe Template with name " + name + " exist and new prefix is in use.");
        continue;
      }
    }
    bool repoChanged = !t.RepositoryID || *t.RepositoryID != repoID;
    if (prefix != t.Prefix || repoChanged) {
      std::lock_guard<std::mutex> g(TemplateLock(t.ID));
      removeRecipeTemplateFiles(t);
      // The files under the new place come from a fresh unpack, whatever the checksum says.
      t.Hash.clear();
    }
    if (t.Description != str("description") || t.Version != str("version") || t.Category != str("category") ||
        t.Prefix != prefix || repoChanged || t.IsHidden != hide) {
      t.Description = str("description");
      t.Version = str("version");
      t.Category = str("category");
      t.Prefix = prefix;
      t.IsHidden = hide;
      t.RepositoryID = repoID;
      if (utils::Error err = t.Update(h())) log().Error(err.Text());
    }
    if (utils::Error err = updateRepoRecipeTemplateFiles(t)) log().Error(err.Text());
  }
  auto mine = db::GetRecipeTemplatesByRepository(h(), repoID);
  if (mine.ok()) {
    for (const auto& t : mine.value) {
      if (listed.count(t.Name)) continue;
      log().Info("Removing recipe template with name " + t.Name + " as it does not exist on the Orvella repo.");
      std::lock_guard<std::mutex> g(TemplateLock(t.ID));
      removeRecipeTemplate(t);
    }
  }
  return {};
}

utils::Error recipeCtrl::updateRepoRecipeTemplateFiles(db::RecipeTemplate& t) {
  if (!t.RepositoryID) {
    log().Error("Recipe template with ID:" + std::to_string(t.ID) + "has no repository.");
    return utils::Error("Recipe template has no repository.");
  }
  auto r = db::GetRecipeTemplateRepo(h(), *t.RepositoryID);
  if (r.err) return refuse(log(), 500, 10113189, "Recipe template repository not found.", r.err.Text());
  auto d = repoDownloadFolder(r.value.URL);
  if (d.err) return utils::Error("Url parse returns err: " + d.err.Text());
  std::string hashPath = d.value + "/" + t.Prefix + ".hash";
  auto hash = utils::ReadKeyfromFile(hashPath);
  std::string sum = hash.err ? std::string() : hash.value;
  auto ws = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\v' || c == '\f'; };
  while (!sum.empty() && ws(sum.back())) sum.pop_back();
  size_t i = 0;
  while (i < sum.size() && ws(sum[i])) ++i;
  sum = sum.substr(i);
  if (sum.empty()) {
    // A blank checksum is no checksum, like a missing one: the archive cannot be trusted, and
    // one download without it is taken as a passing failure, so a template with files stays as
    // it is until a download brings the checksum again. One never unpacked has nothing in use
    // yet: it goes, and the next sync that finds it tries again.
    std::string why = hash.err ? "Read store checksum file errors :  " + hash.err.Text()
                               : "Recipe template " + t.Name + " has an empty checksum.";
    if (!hash.err) log().Error(why);
    if (t.Hash.empty()) {
      std::lock_guard<std::mutex> g(TemplateLock(t.ID));
      removeRecipeTemplate(t);
    }
    return utils::Error(why);
  }
  if (sum == t.Hash) {
    log().Info("Recipe template " + t.Name + " needs no update as it has no changes.");
    return {};
  }
  std::string archive = d.value + "/" + t.Prefix + ".tar.gz";
  auto md5 = utils::CalcMD5sum(archive);
  std::lock_guard<std::mutex> g(TemplateLock(t.ID));
  if (md5.err) {
    removeRecipeTemplate(t);
    return refuse(log(), 500, 10113146, md5.err.Text());
  }
  if (md5.value != sum) {
    removeRecipeTemplate(t);
    log().Error("Checksums do not match.");
    return utils::Error("Checksums do not match.");
  }
  std::string repoFolder = conf().RecipeFolder + "/" + r.value.Name;
  log().Info("Decompressing " + archive);
  // The archive may write only its own template's folder.
  int64_t limitMB = conf().MaxRecipeTemplateUnpackedSizeMB;
  utils::Error unpack = CheckArchive(archive, t.Prefix, limitMB * 1048576);
  if (!unpack) unpack = utils::DecompressFile(archive, repoFolder);
  if (unpack) {
    removeRecipeTemplate(t);
    return refuse(log(), 500, 10113148, unpack.Text());
  }
  std::string meta = repoFolder + "/" + t.Prefix + "/metadata/" + t.Prefix + ".";
  bool stored = false;
  for (const char* ext : {"jpg", "jpeg", "png", "gif", "svg"}) {
    if (!storeRecipeTemplateImage(meta + ext, t.ID)) {
      log().Info("Stored image from " + meta + ext);
      stored = true;
      break;
    }
  }
  if (!stored) db::DeleteRecipeTemplateImageByTemplateID(h(), t.ID);
  if (utils::Error e = updateDBRecipeTemplateFiles(t)) {
    removeRecipeTemplate(t);
    return refuse(log(), 500, 10113162, e.Text());
  }
  t.Hash = sum;
  if (utils::Error e = t.Update(h())) log().Error(e.Text());
  return {};
}

namespace {

void AddDefaultRecipeTemplateRepo(app::Context& ctx) { NewRecipeCtrl(ctx).AddDefaultRecipeTemplateRepo(); }
void UpdateRecipeTemplates(app::Context& ctx) { NewRecipeCtrl(ctx).UpdateRecipeTemplates(); }

}  // namespace

JORV_REGISTER_SCHEDULER_TASK(AddDefaultRecipeTemplateRepo);
JORV_REGISTER_SCHEDULER_TASK(UpdateRecipeTemplates);

}  // namespace models
