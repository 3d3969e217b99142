// Recipe template repositories and their sync.
#include <curl/curl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <stop_token>

#include "app/jobs.hpp"
#include "base/crash_point.hpp"
#include "models/templates/download.hpp"
#include "models/templates/recipe_list.hpp"
#include "models/templates/refusal.hpp"
#include "models/templates/template_tasks.hpp"
#include "models/templates/templates.hpp"
#include "os/archive.hpp"
#include "os/files.hpp"
#include "os/process.hpp"

namespace models {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultRepo = "orvella";
// Below recipe_tmp_folder: one download folder per running sync, named by the repository's ID.
constexpr const char* kSyncFolder = ".repo-sync";
// A checksum file holds 32 hexadecimal digits and some white space.
constexpr int64_t kMaxChecksumBytes = 4096;

using templates_detail::refuse;

// Replaces the file whole: a reader or a crash sees the old content or the new one.
base::Error writeWhole(const std::string& path, const std::string& text) {
  std::string part = path + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) return base::Error("write " + part + ": failed");
  }
  std::error_code ec;
  fs::rename(part, path, ec);
  if (ec) return base::Error("rename " + part + ": " + ec.message());
  return {};
}

struct ParsedURL {
  std::string scheme, host, port, path;
};

// The parts of an absolute URL, read by libcurl's URL parser.
base::Result<ParsedURL> parseURL(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return {{}, base::Error("parse \"" + url + "\": invalid URL")};
  }
  auto part = [&](CURLUPart p) {
    char* v = nullptr;
    std::string out;
    if (curl_url_get(u.get(), p, &v, 0) == CURLUE_OK && v) out = v;
    curl_free(v);
    return out;
  };
  ParsedURL p{part(CURLUPART_SCHEME), part(CURLUPART_HOST), part(CURLUPART_PORT), part(CURLUPART_PATH)};
  if (p.host.empty()) return {{}, base::Error("parse \"" + url + "\": no host")};
  return {p, {}};
}

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// Whether a repository name and URL can be used: the name becomes a folder next to the user
// templates' folder, the URL the argument of the download.
bool RepoRequestUsable(const std::string& name, const std::string& url, const std::string& userFolderName) {
  if (!IsPathComponent(name) || name == userFolderName || HasControlCharacter(url)) return false;
  auto p = parseURL(url);
  if (p.err) return false;
  return (p.value.scheme == "http" || p.value.scheme == "https") && url.starts_with(p.value.scheme + "://");
}

base::Result<base::Empty> recipeCtrl::AddDefaultRecipeTemplateRepo() {
  std::string folder = userFolder();
  log().Info("Creating: " + folder);
  if (base::Error e = os::CreateIfNotExists(folder, 0777)) {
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
  row.SetState(db::EnabledState::Enabled);
  if (base::Error e = row.Create(h())) {
    return {{}, refuse(log(), 404, 10113184, "Recipe template repositories not found.", e.Text())};
  }
  log().Info("Enable Recipe Repo");
  if (auto en = EnableRecipesRepository(row.ID); en.err) {
    return {{}, refuse(log(), 404, 10113194, "Failed to enable recipe template repository.", en.err.Text())};
  }
  return {{}, {}};
}


// One running sync of one repository, and what its run is asked meanwhile.
struct RepoSync {
  uint32_t repoID = 0;
  std::string repoName;
  std::string url;     // U, without a trailing "/"
  std::string folder;  // this sync's own download folder
  std::string listText;
  DownloadLimits limits;
  std::map<std::string, base::Result<std::string>> hashes;  // prefix -> checksum file's text

  // Lines about single entries are logged up to kEntryLines; the rest only count in the summary.
  static constexpr int kEntryLines = 20;
  int entryLines = 0;
  int created = 0, unpacked = 0, unchanged = 0, skipped = 0, failed = 0, removed = 0;

  void line(const uxlog::RequestLog& log, bool error, const std::string& text) {
    if (++entryLines > kEntryLines) return;
    if (error) {
      log.Error(text);
    } else {
      log.Info(text);
    }
  }
  bool over() const { return limits.stop.stop_requested() || std::chrono::steady_clock::now() >= limits.deadline; }
  std::string why() const { return limits.stop.stop_requested() ? "stopped" : "the sync's time is up"; }
};

namespace {

// The syncs that run, by repository ID: one at a time per repository. A sync's entry is taken
// before its job starts and given back when it ends, so neither a tick nor a request can queue
// a job behind a sync that hangs.
struct Running {
  std::stop_source stop;
  bool again = false;        // a request came while it ran: it runs once more
  bool removeOnEnd = false;  // the repository was disabled while it ran
};
std::mutex runningMu;
std::map<uint32_t, std::shared_ptr<Running>>& running() {
  static auto& m = *new std::map<uint32_t, std::shared_ptr<Running>>;  // never destroyed
  return m;
}

std::string syncFolder(const confs::Configuration& c, uint32_t repoID) {
  return c.RecipeTmpFolder + "/" + kSyncFolder + "/" + std::to_string(repoID);
}

// Gives the entry back, after removing the templates of a repository disabled meanwhile (no
// other sync of it can start until then). True when the sync is to run once more.
bool finishSync(recipeCtrl& c, uint32_t id, const std::shared_ptr<Running>& run, const std::stop_token& serverStop) {
  for (;;) {
    std::unique_lock<std::mutex> l(runningMu);
    if (run->removeOnEnd) {
      run->removeOnEnd = false;
      l.unlock();
      c.removeRepositoryTemplates(id);
      continue;
    }
    if (run->again && !serverStop.stop_requested()) {
      run->again = false;
      run->stop = std::stop_source();  // a stop asked of the last run is not this one's
      return true;
    }
    running().erase(id);
    return false;
  }
}

void startSync(const uxlog::RequestLog& logLine, uint32_t id, const std::string& name, bool fromTick) {
  auto run = std::make_shared<Running>();
  {
    std::lock_guard<std::mutex> l(runningMu);
    auto it = running().find(id);
    if (it != running().end()) {
      if (fromTick) {
        logLine.Info("The sync of recipe template repository " + name + " is still running: this tick skips it.");
      } else {
        it->second->again = true;
        logLine.Info("The sync of recipe template repository " + name + " is running: it runs again when it ends.");
      }
      return;
    }
    running()[id] = run;
  }
  bool started = app::Jobs().Start([logLine, id, run](std::stop_token serverStop) {
    app::Context job = app::Context::Job(logLine.RequestID, logLine.LoggedInUser);
    recipeCtrl c = NewRecipeCtrl(job);
    // The server's stop reaches whichever run is current.
    std::stop_callback onServerStop(serverStop, [run] {
      std::lock_guard<std::mutex> l(runningMu);
      run->stop.request_stop();
    });
    do {
      std::stop_token stop;
      {
        std::lock_guard<std::mutex> l(runningMu);
        stop = run->stop.get_token();
      }
      c.UpdateRecipeTemplatesFromRepo(id, stop);
    } while (finishSync(c, id, run, serverStop));
  });
  if (!started) {
    std::lock_guard<std::mutex> l(runningMu);
    running().erase(id);
    logLine.Error("The sync of recipe template repository " + name + " could not start: the job pool is full.");
  }
}

int64_t atLeastOne(int64_t v, int64_t fallback) { return v > 0 ? v : fallback; }

}  // namespace

base::Result<base::Empty> recipeCtrl::EnableRecipesRepository(uint32_t id) {
  auto r = db::GetRecipeTemplateRepo(h(), id);
  if (r.err) return {{}, refuse(log(), 404, 10113185, "Recipe template repositories not found.", r.err.Text())};
  r.value.SetState(db::EnabledState::Enabled);
  if (base::Error e = r.value.Update(h())) log().Error(e.Text());
  startSync(log(), id, r.value.Name, false);
  return {{}, {}};
}

base::Error recipeCtrl::removeRepositoryTemplates(uint32_t id) {
  log().Info("Search for template with repo id : " + std::to_string(id));
  auto ts = db::GetRecipeTemplatesByRepository(h(), id);
  if (ts.err) {
    log().Error(ts.err.Text());
    return ts.err;
  }
  for (const auto& t : ts.value) {
    log().Info("Remove rcp template with id :" + std::to_string(t.ID));
    std::lock_guard<std::mutex> tg(TemplateLock(t.ID));
    removeRecipeTemplate(t);
  }
  return {};
}

base::Result<base::Empty> recipeCtrl::DisableRecipesRepository(uint32_t id) {
  auto r = db::GetRecipeTemplateRepo(h(), id);
  if (r.err) return {{}, refuse(log(), 404, 10113197, "Recipe template repositories not found.", r.err.Text())};
  if (r.value.Name == kDefaultRepo) {
    return {{}, refuse(log(), 403, 10113193, "Default recipes template repository can not be modified.")};
  }
  // Marked first: a sync that starts from now on reads "disabled" and does nothing.
  r.value.SetState(db::EnabledState::Disabled);
  if (base::Error e = r.value.Update(h())) log().Error(e.Text());
  std::shared_ptr<Running> mine;
  {
    std::lock_guard<std::mutex> l(runningMu);
    auto it = running().find(id);
    if (it != running().end()) {
      // A running sync is stopped, not waited for: it takes the templates out when it ends.
      it->second->again = false;
      it->second->removeOnEnd = true;
      it->second->stop.request_stop();
      log().Info("The sync of recipe template repository " + r.value.Name + " is stopped; its templates go when it ends.");
      return {{}, {}};
    }
    mine = std::make_shared<Running>();
    running()[id] = mine;
  }
  base::Error removed = removeRepositoryTemplates(id);
  std::unique_lock<std::mutex> l(runningMu);
  bool again = mine->again, removeAgain = mine->removeOnEnd;
  running().erase(id);
  l.unlock();
  if (removeAgain) removeRepositoryTemplates(id);
  if (again) startSync(log(), id, r.value.Name, false);  // enabled again meanwhile
  if (removed) return {{}, refuse(log(), 404, 10113198, "Recipe templates not found.", removed.Text())};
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
  if (base::Error e = r.value.Delete(h())) log().Error(e.Text());
  return {{}, {}};
}

base::Result<base::Empty> recipeCtrl::UpdateRecipeTemplates(bool fromTick) {
  log().Info("update recipes");
  auto rows = db::GetAllRecipeTemplateRepos(h());
  if (rows.err) {
    std::string msg = "Can not get Recipe Template Repo from DB. Error: " + rows.err.Text();
    log().Error(msg);
    return {{}, base::Error(msg).WithStatus(404)};
  }
  for (const auto& r : rows.value) {
    if (r.State() == db::EnabledState::Enabled) startSync(log(), r.ID, r.Name, fromTick);
  }
  return {{}, {}};
}

void recipeCtrl::repairRepositorySyncs() {
  std::error_code ec;
  fs::remove_all(conf().RecipeTmpFolder + "/" + kSyncFolder, ec);
  if (ec) log().Error("Failed to remove the repository download folders: " + ec.message());
  auto repos = db::GetAllRecipeTemplateRepos(h());
  if (repos.err) {
    log().Error(repos.err.Text());
    return;
  }
  for (const auto& repo : repos.value) {
    auto ts = db::GetRecipeTemplatesByRepository(h(), repo.ID);
    if (ts.err) {
      log().Error(ts.err.Text());
      continue;
    }
    // A repository template's checksum is stored last and cleared before its folder is
    // touched: without one, its files, rights or rows may be partial. The next sync brings it
    // back whole.
    for (const auto& t : ts.value) {
      if (!t.Hash.empty()) continue;
      log().Info("Removing recipe template " + t.Name + ": the sync that made it did not finish.");
      std::lock_guard<std::mutex> g(TemplateLock(t.ID));
      removeRecipeTemplate(t);
    }
  }
}

base::Result<base::Empty> recipeCtrl::UpdateRecipeTemplatesFromRepo(uint32_t repoID, std::stop_token stop) {
  auto r = db::GetRecipeTemplateRepo(h(), repoID);
  if (r.err) return {{}, refuse(log(), 500, 10113186, "Recipe template repository not found.", r.err.Text())};
  if (r.value.State() != db::EnabledState::Enabled) return {{}, {}};
  log().Info("Creating: " + conf().RecipeTmpFolder);
  if (base::Error e = os::CreateIfNotExists(conf().RecipeTmpFolder, 0777)) {
    return {{}, refuse(log(), 500, 10113143, e.Text())};
  }
  if (!IsPathComponent(r.value.Name) || r.value.Name == conf().UserRecipesFolderName) {
    return {{}, refuse(log(), 500, 10113144, "Repository name is not usable as a folder: " + r.value.Name)};
  }
  std::string repoFolder = conf().RecipeFolder + "/" + r.value.Name;
  log().Info("Creating: " + repoFolder);
  if (base::Error e = os::CreateIfNotExists(repoFolder, 0777)) return {{}, refuse(log(), 500, 10113144, e.Text())};

  RepoSync run;
  run.repoID = repoID;
  run.repoName = r.value.Name;
  run.url = trimmed(r.value.URL);
  run.folder = syncFolder(conf(), repoID);
  run.limits.read_timeout_secs = static_cast<int>(atLeastOne(conf().RecipeRepoReadTimeoutSecs, 60));
  run.limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(atLeastOne(conf().RecipeRepoSyncTimeoutSecs, 3600));
  run.limits.stop = stop;
  // The sync's downloads live as long as the sync.
  std::error_code ec;
  fs::remove_all(run.folder, ec);
  fs::create_directories(run.folder, ec);
  if (ec) return {{}, refuse(log(), 500, 10113143, "Failed to create " + run.folder + ": " + ec.message())};
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(dir, e);
    }
  } cleanup{run.folder};

  if (base::Error e = downloadRecipeTemplatesFiles(run)) return {{}, e.WithStatus(500)};
  if (base::Error e = updateLocalRecipeTemplates(run)) log().Error(e.Text());
  if (run.over()) {
    log().Error("The sync of recipe template repository " + run.repoName + " ended early: " + run.why() + ".");
    return {{}, base::Error(run.why()).WithStatus(500)};
  }
  log().Info("Recipes Templates Updated.");
  return {{}, {}};
}

base::Error recipeCtrl::downloadRecipeTemplatesFiles(RepoSync& run) {
  log().Info("Downloading: " + run.url + "/");
  // Only the list: the archives and checksums it names are fetched one by one as they are needed.
  DownloadLimits limits = run.limits;
  limits.max_bytes = atLeastOne(conf().RecipeRepoListMaxKB, 4096) * 1024;
  Downloaded d = Download(run.url + "/recipes.json", limits, &run.listText);
  if (d.err) return refuse(log(), 500, 10113145, "Failed to download recipe templates.", "Download failed: " + d.err.Text());
  log().Info("Downloaded recipe templates from " + run.url + "/");
  log().Info("Verifying recipes templates from path " + run.folder);
  // The kept copy is replaced whole, never left half written.
  std::string kept = conf().RecipeFolder + "/" + run.repoName + "/recipes.json";
  if (base::Error e = writeWhole(kept, run.listText)) return refuse(log(), 500, 10113152, e.Text());
  base::CrashPoint("templates.repo_sync.listed");
  return {};
}

base::Error recipeCtrl::updateLocalRecipeTemplates(RepoSync& run) {
  std::string listPath = conf().RecipeFolder + "/" + run.repoName + "/recipes.json";
  log().Info("Read json file :" + listPath);
  auto list = ParseRecipeList(run.listText, static_cast<size_t>(atLeastOne(conf().RecipeRepoListMaxEntries, 10000)));
  run.listText = std::string();
  if (list.err) return list.err;
  const uint32_t repoID = run.repoID;
  auto entryLine = [&](bool error, const std::string& text) { run.line(log(), error, text); };
  std::set<std::string> listed;
  for (const RecipeListEntry& e : list.value.entries) {
    // A stopped sync removes nothing for entries it did not reach.
    if (run.over()) return base::Error("The sync of " + run.repoName + " ended before the end of its list: " + run.why() + ".");
    const std::string& name = e.name;
    const std::string& prefix = e.prefix;
    listed.insert(name);
    if (!IsPathComponent(prefix)) {  // (a)
      ++run.skipped;
      entryLine(true, "Recipe Template entry " + name + " has an unusable prefix: " + prefix);
      continue;
    }
    auto existing = db::GetRecipeTemplateByName(h(), name);
    if (existing.err) {  // (b)
      if (auto other = db::GetRecipeTemplateByPrefix(h(), prefix); other.ok()) {
        ++run.skipped;
        entryLine(true, "Recipe Template with name " + name + " does not exist while prefix is in use.");
        continue;
      }
      // Without a checksum the archive cannot be checked: such an entry is not created.
      auto sum = fetchChecksum(run, prefix);
      if (sum.err || sum.value.empty()) {
        ++run.skipped;
        entryLine(true, "Recipe Template " + name + " has no usable checksum; it is not created.");
        continue;
      }
      db::RecipeTemplate t;
      t.Name = name;
      t.Description = e.description;
      t.Version = e.version;
      t.Category = e.category;
      t.Prefix = prefix;
      t.IsHidden = e.hide;
      t.IsReserved = true;
      t.RepositoryID = repoID;
      if (base::Error err = t.Create(h())) {
        ++run.failed;
        entryLine(true, err.Text());
        continue;
      }
      base::CrashPoint("templates.repo_sync.row");
      addRecipeTemplatesDefaultPermissions(t);
      ++run.created;
      if (base::Error err = updateRepoRecipeTemplateFiles(t, run)) entryLine(true, err.Text());
      continue;
    }
    db::RecipeTemplate& t = existing.value;
    if (!t.IsReserved && !t.CreatedBy.empty()) {  // (d)
      ++run.skipped;
      entryLine(false, "Recipe template name already exists but not from the Orvella repo.");
      continue;
    }
    // (c) One template listed by two repositories stays with the one that holds it.
    if (t.RepositoryID && *t.RepositoryID != repoID) {
      if (auto holder = db::GetRecipeTemplateRepo(h(), *t.RepositoryID); holder.ok() && holder.value.State() == db::EnabledState::Enabled) {
        ++run.skipped;
        entryLine(true, "Recipe Template with name " + name + " is held by another repository.");
        continue;
      }
    }
    if (prefix != t.Prefix) {
      if (auto other = db::GetRecipeTemplateByPrefix(h(), prefix); other.ok()) {
        ++run.skipped;
        entryLine(true, "Recipe Template with name " + name + " exist and new prefix is in use.");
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
    if (t.Description != e.description || t.Version != e.version || t.Category != e.category || t.Prefix != prefix ||
        repoChanged || t.IsHidden != e.hide) {
      t.Description = e.description;
      t.Version = e.version;
      t.Category = e.category;
      t.Prefix = prefix;
      t.IsHidden = e.hide;
      t.RepositoryID = repoID;
      if (base::Error err = t.Update(h())) entryLine(true, err.Text());
    }
    if (base::Error err = updateRepoRecipeTemplateFiles(t, run)) entryLine(true, err.Text());
  }
  auto mine = db::GetRecipeTemplatesByRepository(h(), repoID);
  if (mine.ok()) {
    for (const auto& t : mine.value) {
      if (listed.count(t.Name)) continue;
      entryLine(false, "Removing recipe template with name " + t.Name + " as it does not exist on the Orvella repo.");
      ++run.removed;
      std::lock_guard<std::mutex> g(TemplateLock(t.ID));
      removeRecipeTemplate(t);
    }
  }
  std::string summary = "Recipe template list of repository " + run.repoName + ": " +
                        std::to_string(list.value.entries.size() + list.value.ignored) + " entries, " +
                        std::to_string(run.created) + " created, " + std::to_string(run.unpacked) + " unpacked, " +
                        std::to_string(run.unchanged) + " unchanged, " + std::to_string(run.skipped + list.value.ignored) +
                        " skipped, " + std::to_string(run.failed) + " failed, " + std::to_string(run.removed) + " removed";
  if (run.entryLines > RepoSync::kEntryLines) {
    summary += " (" + std::to_string(run.entryLines - RepoSync::kEntryLines) + " more lines about entries not logged)";
  }
  log().Info(summary + ".");
  return {};
}

base::Result<std::string> recipeCtrl::fetchChecksum(RepoSync& run, const std::string& prefix) {
  auto it = run.hashes.find(prefix);
  if (it != run.hashes.end()) return it->second;
  std::string text;
  DownloadLimits limits = run.limits;
  limits.max_bytes = kMaxChecksumBytes;
  Downloaded d = Download(run.url + "/" + prefix + ".hash", limits, &text);
  base::Result<std::string> out;
  if (d.err) {
    out.err = d.err;
  } else {
    // White space around the digest is ignored.
    auto ws = " \t\r\n\v\f";
    size_t b = text.find_first_not_of(ws);
    out.value = b == std::string::npos ? std::string() : text.substr(b, text.find_last_not_of(ws) - b + 1);
  }
  // A stopped download says nothing of the file: it is not remembered.
  if (!d.stopped && !d.late) run.hashes[prefix] = out;
  return out;
}

base::Error recipeCtrl::updateRepoRecipeTemplateFiles(db::RecipeTemplate& t, RepoSync& run) {
  if (!t.RepositoryID || *t.RepositoryID != run.repoID) {
    log().Error("Recipe template with ID:" + std::to_string(t.ID) + "has no repository.");
    return base::Error("Recipe template has no repository.");
  }
  // A template never unpacked has nothing in use yet: when the sync cannot finish it, it goes,
  // and the next sync that finds it tries again.
  auto dropIfNew = [&] {
    if (!t.Hash.empty()) return;
    std::lock_guard<std::mutex> g(TemplateLock(t.ID));
    removeRecipeTemplate(t);
  };
  auto hash = fetchChecksum(run, t.Prefix);
  if (run.over()) {
    dropIfNew();
    return base::Error("Recipe template " + t.Name + " was not refreshed: " + (hash.err ? hash.err.Text() : run.why()));
  }
  if (hash.err || hash.value.empty()) {
    // A blank checksum is no checksum, like a missing one: the archive cannot be trusted, and
    // one download without it is taken as a passing failure, so a template with files stays as
    // it is until a download brings the checksum again.
    std::string why = hash.err ? "Read store checksum file errors :  " + hash.err.Text()
                               : "Recipe template " + t.Name + " has an empty checksum.";
    ++run.failed;
    dropIfNew();
    return base::Error(why);
  }
  const std::string& sum = hash.value;
  if (sum == t.Hash) {
    ++run.unchanged;
    run.line(log(), false, "Recipe template " + t.Name + " needs no update as it has no changes.");
    return {};
  }
  std::string archive = run.folder + "/" + t.Prefix + ".tar.gz";
  DownloadLimits limits = run.limits;
  limits.max_bytes = atLeastOne(conf().MaxRecipeTemplateUploadSizeMB, 500) * 1048576;
  Downloaded got = Download(run.url + "/" + t.Prefix + ".tar.gz", limits, nullptr, archive);
  if (got.stopped || got.late || run.over()) {
    dropIfNew();
    return base::Error("Recipe template " + t.Name + " was not refreshed: " + (got.err ? got.err.Text() : run.why()));
  }
  base::CrashPoint("templates.repo_sync.downloaded");
  ++run.failed;  // until it is unpacked
  auto md5 = got.err ? base::Result<std::string>{{}, got.err} : os::CalcMD5sum(archive);
  std::lock_guard<std::mutex> g(TemplateLock(t.ID));
  if (md5.err) {
    removeRecipeTemplate(t);
    return refuse(log(), 500, 10113146, md5.err.Text());
  }
  if (md5.value != sum) {
    removeRecipeTemplate(t);
    return base::Error("Checksums do not match.");
  }
  std::string repoFolder = conf().RecipeFolder + "/" + run.repoName;
  std::string live = repoFolder + "/" + t.Prefix;
  std::string staged = run.folder + "/unpack";
  run.line(log(), false, "Decompressing " + archive);
  // The archive may write only its own template's folder; it is unpacked beside the live one
  // and then put in its place, so a crash never leaves a half-unpacked template.
  int64_t limitMB = conf().MaxRecipeTemplateUnpackedSizeMB;
  std::error_code ec;
  fs::remove_all(staged, ec);
  base::Error unpack = CheckArchive(archive, t.Prefix, limitMB * 1048576, conf().MaxRecipeTemplateArchiveMembers);
  if (!unpack) unpack = os::CreateIfNotExists(staged, 0700);
  if (!unpack) unpack = os::DecompressFile(archive, staged);
  if (unpack) {
    removeRecipeTemplate(t);
    return refuse(log(), 500, 10113148, unpack.Text());
  }
  base::CrashPoint("templates.repo_sync.unpacked");
  // From here until the rows are rebuilt the folder and the rows disagree: the cleared checksum
  // says so to the next start and the next sync.
  t.Hash.clear();
  if (base::Error e = t.Update(h())) {
    removeRecipeTemplate(t);
    return refuse(log(), 500, 10113148, e.Text());
  }
  fs::remove_all(live, ec);
  if (!ec) fs::rename(staged + "/" + t.Prefix, live, ec);
  if (ec) {
    removeRecipeTemplate(t);
    return refuse(log(), 500, 10113148, "Failed to move the unpacked template into " + live + ": " + ec.message());
  }
  fs::remove(archive, ec);
  base::CrashPoint("templates.repo_sync.moved");
  std::string meta = live + "/metadata/" + t.Prefix + ".";
  bool stored = false;
  for (const char* ext : {"jpg", "jpeg", "png", "gif", "svg"}) {
    if (!storeRecipeTemplateImage(meta + ext, t.ID)) {
      run.line(log(), false, "Stored image from " + meta + ext);
      stored = true;
      break;
    }
  }
  if (!stored) db::DeleteRecipeTemplateImageByTemplateID(h(), t.ID);
  if (base::Error e = updateDBRecipeTemplateFiles(t)) {
    removeRecipeTemplate(t);
    return refuse(log(), 500, 10113162, e.Text());
  }
  t.Hash = sum;
  if (base::Error e = t.Update(h())) return base::Error(e.Text());
  --run.failed;
  ++run.unpacked;
  return {};
}

void AddDefaultRecipeTemplateRepo(app::Context& ctx) {
  recipeCtrl c = NewRecipeCtrl(ctx);
  // Before the start-up's syncs: none of them runs yet.
  c.repairRepositorySyncs();
  c.AddDefaultRecipeTemplateRepo();
}
void UpdateRecipeTemplates(app::Context& ctx) { NewRecipeCtrl(ctx).UpdateRecipeTemplates(true); }


}  // namespace models
