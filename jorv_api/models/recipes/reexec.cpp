// Running a template's playbook again on the VMs of an installed recipe: a new execution of the
// same chain, linked to the same VMs, that becomes the chain's latest.
#include "db/instances/instance.hpp"
#include "db/recipes/recipe_vm.hpp"
#include "app/jobs.hpp"
#include "app/mode.hpp"
#include "ids/uuid.hpp"
#include "models/accounts/permissions.hpp"
#include "models/instances/instances.hpp"
#include "models/recipes/recipes.hpp"
#include "models/templates/templates.hpp"

namespace models {

namespace {

// The VMs of the installed recipe for the template's VMs, in order, with the host variables and
// groups stored with them. A template other than the chain's first may not bring its own.
base::Result<std::vector<ApplicationInstanceInfo>> targetVMs(app::Context& ctx, const Json& instances,
                                                             const std::vector<db::RecipeVM>& links,
                                                             bool sameTemplate) {
  std::vector<ApplicationInstanceInfo> vms;
  for (size_t i = 0; i < instances.size(); ++i) {
    const Json& tvm = instances[i];
    auto nonEmpty = [&](const char* key) { return tvm.contains(key) && !tvm[key].is_null() && !tvm[key].empty(); };
    if (!sameTemplate && (nonEmpty("ansible_host_vars") || nonEmpty("ansible_inventory_groups"))) {
      ctx.Log().Error("Try to re-execute recipe with different template ID that has hosts vars and/or groups.");
      return {{}, errors::Refuse(500, 10113297,
                         "Could not re-exec a recipe with different template ID that has hosts vars and/or groups.")};
    }
    auto [inst, xerr] = db::GetInstanceByID(ctx.DB(), links[i].VMID);
    if (xerr) {
      ctx.Log().Error("Instance not found.");
      return {{}, errors::Refuse(422, 10113299, "Instance not found.")};
    }
    ApplicationInstanceInfo vm;
    vm.ID = links[i].VMID;
    vm.QuenlorID = std::to_string(inst.QuenlorID);
    vm.Username = inst.UserName;
    auto vars = nlohmann::json::parse(inst.HostVars, nullptr, false);
    if (vars.is_discarded() || !vars.is_object()) return {{}, errors::Refuse(500, 10113295, "Could not unmarshal hostVars")};
    for (auto& [k, v] : vars.items()) {
      if (!v.is_string()) return {{}, errors::Refuse(500, 10113295, "Could not unmarshal hostVars")};
      vm.HostVars[k] = v.get<std::string>();
    }
    auto groups = nlohmann::json::parse(inst.InventoryGroups, nullptr, false);
    if (groups.is_discarded() || !groups.is_array()) return {{}, errors::Refuse(500, 10113296, "Could not unmarshal groups")};
    for (auto& g : groups) {
      if (!g.is_string()) return {{}, errors::Refuse(500, 10113296, "Could not unmarshal groups")};
      vm.InventoryGroups.push_back(g.get<std::string>());
    }
    vms.push_back(std::move(vm));
  }
  return {std::move(vms), {}};
}

// Every VM the group still serves must be active and have an address this server can reach.
base::Error checkVMsReady(app::Context& ctx, const std::vector<ApplicationInstanceInfo>& vms, uint32_t rgID,
                           const std::string& role) {
  auto ic = NewInstanceCtrl(ctx);
  for (const auto& vm : vms) {
    auto [served, serr] = ic.getInstanceByQuenlorID(static_cast<uint32_t>(std::stoul(vm.QuenlorID)), rgID, role);
    if (serr) continue;
    if (db::ParseInstanceState(served.State) != db::InstanceState::Active) {
      ctx.Log().Error("Instance is not in Active state.");
      return errors::Refuse(500, 10113291, "Instance is not in active state.");
    }
    std::vector<std::string> ips;
    if (served.Networks)
      for (const auto& n : *served.Networks) ips.push_back(n.IP);
    if (usableAddress(ips).empty()) return errors::Refuse(404, 10113292, "Failed to get Network IP of instance");
  }
  return {};
}

// The new execution's row, made from the installed one for the template's copy.
base::Result<db::Recipe> newExecution(app::Context& ctx, const db::Recipe& installed, uint32_t copyID) {
  db::Recipe next;
  next.ExecutionName = installed.ExecutionName;
  next.TemplateID = copyID;
  SetRecipeState(next, RecipeState::Build);
  next.RequestID = ctx.GetRequestID();
  next.ExecutionUUID = uuid::NewUUIDV4();
  next.ResourceGroupID = installed.ResourceGroupID;
  next.ClusterID = installed.ClusterID;
  next.IsLatestExecution = true;
  next.FirstExecutionTemplateID = installed.FirstExecutionTemplateID;
  // A row that was not stored must not become anyone's latest.
  if (auto err = next.Create(ctx.DB())) {
    ctx.Log().Error(err);
    return {{}, err.WithStatus(500)};
  }
  next.LatestRecipeID = next.ID;
  saveRecipe(ctx, next);
  return {std::move(next), {}};
}

// The whole chain names the new row as its latest, and it alone is marked latest, also when
// the re-run was asked on an older execution; the new row is linked to the same VMs.
void makeLatest(app::Context& ctx, const db::Recipe& installed, const db::Recipe& next,
                const std::vector<db::RecipeVM>& links) {
  auto& h = ctx.DB();
  const uint32_t chainLatest = installed.LatestRecipeID ? installed.LatestRecipeID : installed.ID;
  std::vector<db::Recipe> chain;
  if (auto [rows, e] = db::GetRecipesByLatestRecipeId(h, chainLatest); !e) chain = std::move(rows);
  if (auto [rows, e] = db::GetRecipesByLatestRecipeId(h, installed.ID); !e && installed.ID != chainLatest)
    for (auto& r : rows) chain.push_back(std::move(r));
  if (auto [latest, e] = db::GetRecipe(h, chainLatest); !e) chain.push_back(std::move(latest));
  chain.push_back(installed);
  for (auto& r : chain) {
    if (r.ID == next.ID) continue;
    r.LatestRecipeID = next.ID;
    r.IsLatestExecution = false;
    // Only the chain's columns: a run may still be writing the status of one of these rows.
    if (auto err = db::updateFields(h, r, "recipe", {"LatestRecipeID", "IsLatestExecution"})) ctx.Log().Error(err);
  }
  for (const auto& l : links) {
    db::RecipeVM link;
    link.RecipeID = next.ID;
    link.VMID = l.VMID;
    if (auto err = link.Create(h)) ctx.Log().Error(err);
  }
}

}  // namespace

base::Result<base::Empty> ExecuteRecipeOnInstalledRecipe(app::Context& ctx, uint32_t recipeID, uint32_t templateID,
                                                         const std::string& role) {
  app::LockedMode locked;
  auto& h = ctx.DB();
  auto [res, rerr] = NewRecipeCtrl(ctx).GetRecipeResources(templateID, role);
  if (rerr) {
    ctx.Log().Error(rerr);
    return {{}, errors::Refuse(404, 10113288, "Could not find Recipe's resources.")};
  }
  auto [installed, ierr] = db::GetRecipe(h, recipeID);
  if (ierr) {
    ctx.Log().Error("Get recipe got error: ", ierr);
    return {{}, errors::Refuse(404, 10113289, "Could not find recipe in DB")};
  }
  if (!HasPermissionAtRG(role, installed.ResourceGroupID)) {
    return {{}, base::Error("User with Role:" + role + "does not have access on the RG").WithStatus(403)};
  }
  auto [links, lerr] = db::GetRecipeVMs(h, installed.ID);
  if (lerr && db::ReadFailed(lerr)) return {{}, lerr.WithStatus(500)};
  if (links.empty()) {
    ctx.Log().Error("There are no instances to re-run the recipe. ");
    return {{}, errors::Refuse(422, 10113293, "There are no instances.")};
  }
  auto [copy, cerr] = createRecipeInstalledTemplateDBEntry(ctx, templateID, role);
  if (cerr) return {{}, cerr};

  const Json& config = res.contains("configuration") ? res["configuration"] : Json::object();
  const Json instances = config.contains("instances") && config["instances"].is_array() ? config["instances"] : Json::array();
  std::string recipeType = config.contains("recipe_type") && config["recipe_type"].is_string()
                               ? config["recipe_type"].get<std::string>()
                               : std::string();
  if (links.size() < instances.size()) return {{}, errors::Refuse(422, 10113298, "Not enough instances, to run recipe")};
  const bool sameTemplate = copy.ID == installed.FirstExecutionTemplateID;

  auto targets = targetVMs(ctx, instances, links, sameTemplate);
  if (targets.err) return {{}, targets.err};
  std::vector<ApplicationInstanceInfo> vms = std::move(targets.value);
  if (auto err = checkVMsReady(ctx, vms, installed.ResourceGroupID, role)) return {{}, err};
  auto made = newExecution(ctx, installed, copy.ID);
  if (made.err) return {{}, made.err};
  db::Recipe next = std::move(made.value);
  makeLatest(ctx, installed, next, links);

  auto reExec = std::make_shared<bool>(sameTemplate);
  const uint32_t clusterID = installed.ClusterID;
  app::StartJob(ctx, [vms, recipeType, clusterID, next, reExec](app::Context& job, std::stop_token) mutable {
    RunDocker(job, vms, recipeType, clusterID, next, nullptr, reExec);
  });
  return {{}, {}};
}

}  // namespace models
