// The installed recipes, grouped by the installed-template copy they were made from, and the
// Ansible log of one recipe's execution.
#include "db/clusters/cluster.hpp"
#include "db/instances/instance.hpp"
#include "db/recipes/recipe_installed_template_image.hpp"
#include "db/recipes/recipe_vm.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "models/accounts/permissions.hpp"
#include "models/recipes/recipes.hpp"
#include "os/files.hpp"
#include "os/process.hpp"
#include "db/accounts/role.hpp"

namespace models {

using OJson = nlohmann::ordered_json;

namespace {

// Whether the role sees the recipe: administrators always; any other role while the recipe's
// group exists and is granted to it. A read that failed is the error.
base::Result<bool> visibleTo(app::Context& ctx, const db::Recipe& row, const std::string& role) {
  // Administrators return here before the group is read, so a recipe whose group row is gone still
  // shows for them.
  if (db::IsAdminRole(role)) return {true, {}};
  auto [rg, err] = db::GetResourceGroup(ctx.DB(), row.ResourceGroupID);
  // This test has to come before the plain error test below: what is left after it counts as a
  // group with no row, which hides the recipe from the role instead of failing the call.
  if (db::ReadFailed(err)) return {false, err.WithStatus(500)};
  if (err) return {false, {}};
  return PermittedAtRG(role, rg.ID);
}

// The recipe as the list serves it. A part with no row (a machine, cluster or group gone since)
// is shown as none; a part whose read failed fails the list.
base::Result<OJson> installedRecipe(app::Context& ctx, const db::Recipe& row) {
  auto& h = ctx.DB();
  auto failed = [](const base::Error& err) { return base::Result<OJson>{{}, err.WithStatus(500)}; };
  OJson vms = OJson::array();
  // The links give only VM IDs; each name comes from a second read that also asks for the recipe's
  // own group. A linked VM that is not found in that group is skipped, so vms can be shorter than
  // links.
  auto [links, lerr] = db::GetRecipeVMs(h, row.ID);
  if (db::ReadFailed(lerr)) return failed(lerr);
  for (const auto& l : links) {
    auto [inst, ierr] = db::GetInstanceByIDAndRGID(h, l.VMID, row.ResourceGroupID);
    if (db::ReadFailed(ierr)) return failed(ierr);
    if (ierr) continue;
    vms.push_back(OJson{{"id", inst.ID}, {"name", inst.Name}});
  }
  // These zero and empty values stay when the cluster has no row, so the served record has the
  // same keys either way.
  OJson cluster{{"id", 0}, {"name", ""}, {"host", ""}};
  auto [cl, cerr] = db::GetCluster(h, row.ClusterID);
  if (db::ReadFailed(cerr)) return failed(cerr);
  if (!cerr) cluster = OJson{{"id", cl.ID}, {"name", cl.Name}, {"host", cl.Host}};
  OJson rg{{"id", 0}, {"name", ""}};
  auto [g, gerr] = db::GetResourceGroup(h, row.ResourceGroupID);
  if (db::ReadFailed(gerr)) return failed(gerr);
  if (!gerr) rg = OJson{{"id", g.ID}, {"name", g.Name}};
  std::string latestName;
  // The name takes two reads: LatestRecipeID leads to a recipe, and that recipe's TemplateID to
  // its installed copy. If either row is gone the name stays empty.
  auto [latest, xerr] = db::GetRecipe(h, row.LatestRecipeID);
  if (db::ReadFailed(xerr)) return failed(xerr);
  if (!xerr) {
    auto [copy, terr] = db::GetRecipeInstalledTemplate(h, latest.TemplateID);
    if (db::ReadFailed(terr)) return failed(terr);
    if (!terr) latestName = copy.Name;
  }
  // An ordered_json keeps keys in the order they are assigned, so moving these lines changes the
  // order of the served fields.
  OJson out;
  out["id"] = row.ID;
  out["execution_date"] = row.CreatedAt ? ExecutionDate(*row.CreatedAt) : std::string();
  out["execution_name"] = row.ExecutionName;
  out["cluster"] = std::move(cluster);
  out["status"] = row.Status;
  out["error_description"] = row.Error;
  out["vms"] = std::move(vms);
  out["rg"] = std::move(rg);
  // This counts links, not the machines found above: with two links whose instances are both gone,
  // vms is an empty array and this is still true.
  out["support_assets_deletion"] = !lerr && !links.empty();
  out["request_id"] = row.RequestID;
  out["is_latest_execution"] = row.IsLatestExecution;
  out["latest_recipe_id"] = row.LatestRecipeID;
  out["latest_recipe_template_name"] = latestName;
  return {std::move(out), {}};
}

}  // namespace

// Works from each installed copy down to its recipes, and drops what the role may not see before
// it reads the copy's details and image. One failed read, at whichever level, fails the whole
// list; a missing row only leaves out its own part.
base::Result<OJson> GetInstalledRecipes(app::Context& ctx, const std::string& role) {
  auto& h = ctx.DB();
  OJson out = OJson::array();
  auto [copies, err] = db::GetRecipesInstalledTemplateGroupedByID(h);
  if (db::ReadFailed(err)) return {{}, err.WithStatus(500)};
  // An error that is not a failed read is logged and answered with an empty array, so the caller
  // gets a list and no error.
  if (err) {
    ctx.Log().Error(err);
    return {std::move(out), {}};
  }
  for (const auto& c : copies) {
    auto [rows, rerr] = db::GetRecipesByRecipeInstalledTemplateID(h, c.ID);
    if (db::ReadFailed(rerr)) return {{}, rerr.WithStatus(500)};
    if (rerr || rows.empty()) {
      ctx.Log().Info("There is not entry with Installed Template ID ", c.ID);
      continue;
    }
    OJson recipes = OJson::array();
    for (const auto& row : rows) {
      // The check is made per recipe, since recipes made from one copy can belong to different
      // groups. Its error ends the list and is not treated as "not visible".
      auto visible = visibleTo(ctx, row, role);
      if (visible.err) return {{}, visible.err};
      if (!visible.value) continue;
      auto recipe = installedRecipe(ctx, row);
      if (recipe.err) return {{}, recipe.err};
      recipes.push_back(std::move(recipe.value));
    }
    // A copy whose recipes are all hidden gets no entry: with three recipes and none visible to
    // the role, not even the copy's name is served.
    if (recipes.empty()) continue;
    // The grouped row is used for its ID alone; the served fields come from this read. A copy with
    // no row here is logged and skipped, along with the recipes gathered for it.
    auto [copy, cerr] = db::GetRecipeInstalledTemplatesByID(h, c.ID);
    if (db::ReadFailed(cerr)) return {{}, cerr.WithStatus(500)};
    if (cerr) {
      ctx.Log().Error(cerr);
      continue;
    }
    OJson image{{"image", ""}, {"size", 0}, {"dimensions", ""}, {"encoding", ""}};
    auto [img, ierr] = db::GetRecipeInstalledTemplateImageByInstalledTemplateID(h, c.ID);
    if (db::ReadFailed(ierr)) return {{}, ierr.WithStatus(500)};
    if (!ierr) {
      image = OJson{{"image", img.Image}, {"size", img.Size}, {"dimensions", img.Dimensions}, {"encoding", img.Encoding}};
    }
    OJson entry;
    entry["id"] = copy.ID;
    entry["name"] = copy.Name;
    entry["version"] = copy.Version;
    entry["description"] = copy.Description;
    entry["category"] = copy.Category;
    entry["logo"] = "";
    entry["prefix"] = copy.RecipePrefix;
    entry["recipe_template_image"] = std::move(image);
    entry["installed_recipes"] = std::move(recipes);
    out.push_back(std::move(entry));
  }
  return {std::move(out), {}};
}

// Checks run from the recipe to the role, the installed copy, the folder and the file, and each
// failure has its own answer.
base::Result<std::string> GetRecipeAnsibleLogs(app::Context& ctx, uint32_t recipeID, int64_t lines,
                                               const std::string& role) {
  auto& h = ctx.DB();
  auto [row, err] = db::GetRecipe(h, recipeID);
  if (err) return {{}, errors::NewError(10113158, err.Text()).WithStatus(404)};
  // The role is checked before the copy or the folder is looked up, so a caller without access
  // gets the 403 whether or not a log exists.
  auto visible = visibleTo(ctx, row, role);
  if (visible.err) return {{}, visible.err};
  if (!visible.value) {
    return {{}, errors::NewError(10100002, "You are not allowed to access the Resource Group and its resources.")
                    .WithStatus(403)};
  }
  auto [copy, cerr] = db::GetRecipeInstalledTemplate(h, row.TemplateID);
  if (cerr) {
    ctx.Log().Error("Installed template can not be found.");
    return {{}, errors::NewError(10113161, "Recipe Installed Template not found.").WithStatus(404)};
  }
  // The real cause goes to the request log; the caller gets the same code and text as for a
  // missing file.
  auto [folder, ferr] = executionFolder(ctx, copy, row.ID);
  if (ferr) {
    ctx.Log().Error(ferr);
    return {{}, errors::NewError(10113159, "Ansible log file not found.").WithStatus(404)};
  }
  std::string path = folder + "/ansible.log";
  ctx.Log().Info("Logfile is :", path);
  // Tested ahead of the command so that a missing log is a 404; left to cat or tail, it would come
  // back as the 500 below.
  if (!os::FileExists(path)) return {{}, errors::NewError(10113159, "Ansible log file not found.").WithStatus(404)};
  // Zero or a negative count means the whole file: lines = 200 runs tail -n 200 on the path, while
  // 0 or -5 runs cat. The path is an argument of its own, so spaces in it do not split it.
  std::vector<std::string> argv = lines <= 0 ? std::vector<std::string>{"cat", path}
                                             : std::vector<std::string>{"tail", "-n", std::to_string(lines), path};
  auto res = os::RunCommand(argv, false);
  if (res.err) return {{}, errors::NewError(10113160, res.err.Text()).WithStatus(500)};
  return {std::move(res.output), {}};
}

}  // namespace models
