// The recipe row's writes, the installed-template copy, the failure alert of a run and the
// single-run hand-over.
#include <ctime>
#include <fstream>
#include <sstream>

#include "base/base64.hpp"
#include "base/localzone.hpp"
#include "db/clusters/alert.hpp"
#include "db/recipes/recipe_installed_template_image.hpp"
#include "db/templates/recipe_template.hpp"
#include "db/templates/recipe_template_image.hpp"
#include "models/recipes/recipes.hpp"
#include "models/templates/templates.hpp"

namespace models {

void saveRecipe(app::Context& ctx, db::Recipe& row) {
  if (auto err = row.Update(ctx.DB())) ctx.Log().Error(err);
}

std::string requestIDForm(const db::Recipe& row, const base::Error& err) {
  return "REQUEST ID: " + row.RequestID + " " + err.Text();
}

namespace {

// Name and version lookups and the insert of a copy run under this lock, so that two first
// deployments of one template at the same moment share one copy.
std::mutex& installedCopyMx() {
  static std::mutex m;
  return m;
}

// The text after the last "." of the last path element; empty when there is none.
std::string extensionOf(const std::string& name) {
  auto slash = name.rfind('/');
  std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
  auto dot = last.rfind('.');
  return dot == std::string::npos ? std::string() : last.substr(dot + 1);
}

}  // namespace

base::Result<db::RecipeInstalledTemplate> createRecipeInstalledTemplateDBEntry(app::Context& ctx,
                                                                               uint32_t templateID,
                                                                               const std::string& role) {
  auto rc = NewRecipeCtrl(ctx);
  if (auto served = rc.GetRecipeTemplate(templateID, role); served.err) return {{}, served.err};
  auto [t, terr] = db::GetRecipeTemplate(ctx.DB(), templateID);
  if (terr) return {{}, errors::NewError(10113102, "Recipe Template not found.").WithStatus(404)};
  auto [folder, ferr] = rc.getRecipeTemplateRepoName(t);
  if (ferr) return {{}, ferr.WithStatus(500)};

  std::lock_guard<std::mutex> g(installedCopyMx());
  auto [found, lerr] = db::GetRecipeInstalledTemplateByNameAndVersion(ctx.DB(), t.Name, t.Version);
  if (!lerr) return {std::move(found), {}};
  if (db::ReadFailed(lerr)) return {{}, lerr.WithStatus(500)};

  db::RecipeInstalledTemplate copy;
  copy.Name = t.Name;
  copy.Category = t.Category;
  copy.Version = t.Version;
  copy.Description = t.Description;
  copy.RecipePrefix = t.Prefix;
  if (auto cerr = copy.Create(ctx.DB())) {
    ctx.Log().Error(cerr);
    return {{}, cerr.WithStatus(500)};
  }

  auto [img, ierr] = db::GetRecipeTemplateImageByTemplateID(ctx.DB(), templateID);
  // The picture is read from the template's own folder only: names that would lead elsewhere
  // leave the copy without a logo.
  if (!ierr && IsPathComponent(folder) && IsPathComponent(t.Prefix) && IsPathComponent(img.ImageName)) {
    std::ifstream in(ctx.Conf().RecipeFolder + "/" + folder + "/" + t.Prefix + "/metadata/" + img.ImageName,
                     std::ios::binary);
    if (in) {
      std::ostringstream bytes;
      bytes << in.rdbuf();
      if (in.good() || in.eof()) {
        db::RecipeInstalledTemplateImage logo;
        logo.InstalledTemplateID = copy.ID;
        logo.Image = "data:image/" + extensionOf(img.ImageName) + ";base64," + base::Base64Encode(bytes.str());
        logo.Size = img.Size;
        logo.Dimensions = img.Dimensions;
        logo.Encoding = img.Encoding;
        (void)logo.Create(ctx.DB());
      }
    }
  }
  return {std::move(copy), {}};
}

void createFailureAlertCreateRecipe(app::Context& ctx, const db::Recipe& row, const std::string& step,
                                    const std::string& errText) {
  db::Alert a;
  a.ObjectType = "Recipe";
  a.SubType = step;
  a.Title = "Recipe Creation";
  a.Level = "Failure";
  a.ObjectID = std::to_string(row.ID);
  a.ClusterID = row.ClusterID;
  a.Description = "Failed with error: " + errText;
  if (auto err = a.Create(ctx.DB())) ctx.Log().Error(err);
}

// ---- single-run hand-over ----

void SingleRun::Add() {
  std::lock_guard<std::mutex> g(mu_);
  ++running_;
}

void SingleRun::Done() {
  std::lock_guard<std::mutex> g(mu_);
  --running_;
  cv_.notify_all();
}

bool SingleRun::Put(quenlorRecipe target) {
  std::unique_lock<std::mutex> g(mu_);
  // One target at a time in the slot: the queue has no buffer.
  cv_.wait(g, [&] { return closed_ || slot_.empty(); });
  if (closed_) return false;
  slot_.push_back(std::move(target));
  uint64_t mine = ++put_;
  cv_.notify_all();
  cv_.wait(g, [&] { return taken_ >= mine || closed_; });
  if (taken_ >= mine) return true;
  slot_.clear();  // closed with no collector: the target is not taken
  return false;
}

std::optional<quenlorRecipe> SingleRun::Take() {
  std::unique_lock<std::mutex> g(mu_);
  cv_.wait(g, [&] { return !slot_.empty() || closed_; });
  if (slot_.empty()) return std::nullopt;
  quenlorRecipe t = std::move(slot_.front());
  slot_.pop_front();
  ++taken_;
  cv_.notify_all();
  return t;
}

void SingleRun::CloseWhenDone() {
  std::unique_lock<std::mutex> g(mu_);
  cv_.wait(g, [&] { return running_ <= 0; });
  // Every run has ended, so none waits in Put any more and the slot is empty.
  closed_ = true;
  cv_.notify_all();
}

void SingleRun::Close() {
  std::lock_guard<std::mutex> g(mu_);
  closed_ = true;
  cv_.notify_all();
}

// ---- folders and dates ----

base::Result<std::string> executionFolder(app::Context& ctx, const db::RecipeInstalledTemplate& copy,
                                          uint32_t recipeID) {
  // The folder is removed with "rm -rf": a prefix that is not one plain name must never make it
  // name another folder.
  if (!IsPathComponent(copy.RecipePrefix)) {
    return {{}, base::Error("the installed template's prefix is not a folder name: " + copy.RecipePrefix)};
  }
  return {ctx.Conf().RecipeFolder + "/executions/" + copy.RecipePrefix + "_installed_recipe_" +
              std::to_string(recipeID),
          {}};
}

std::string ExecutionDate(const sql::Time& t) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  if (secs > t) secs -= seconds(1);
  auto frac = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  // In the zone the server is set to, like every other local time it shows.
  base::localzone::ToLocal(tt, tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  if (frac > 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  std::strftime(buf, sizeof buf, " %z %Z", &tm);
  out += buf;
  return out;
}

}  // namespace models
