// The template's resources as typed records and the run's VM connections with the checks that
// keep them to the run's own VMs.
#include "models/recipes/recipe_infrastructure.hpp"

#include "db/db.hpp"
#include "db/instances/instance.hpp"
#include "errors/errors.hpp"
#include "json/jsonfields.hpp"

namespace models {

namespace {

// The host variables of one VM as the file has them: an object of texts, or none.
base::Error decodeHostVars(const nlohmann::json* raw, std::map<std::string, std::string>& out) {
  if (!raw || raw->is_null()) return {};
  if (!raw->is_object()) {
    return base::Error(json::UnmarshalFieldError(raw->type_name(), "ansible_host_vars", "map"));
  }
  for (auto it = raw->begin(); it != raw->end(); ++it) {
    if (!it.value().is_string()) {
      return base::Error(json::UnmarshalFieldError(it.value().type_name(), "ansible_host_vars", "string"));
    }
    out[it.key()] = it.value().get<std::string>();
  }
  return {};
}

}  // namespace

base::Result<RecipeResources> ParseRecipeResources(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return {{}, base::Error("the resources are no JSON object")};
  const nlohmann::json file = nlohmann::json::parse(j.dump());
  RecipeResources out;
  std::string why;
  if (!json::detail::DecodeRecord(file, out, &why)) return {{}, base::Error(why)};
  // The host variables are the one map of the file: they are read once every other value has
  // passed, VM by VM in the file's order (a null entry of the list is a VM without any).
  const nlohmann::json* conf = json::FindKey(file, "configuration");
  const nlohmann::json* vms = conf && conf->is_object() ? json::FindKey(*conf, "instances") : nullptr;
  if (!vms || !vms->is_array()) return {std::move(out), {}};
  for (size_t i = 0; i < out.Configuration.Instances.size() && i < vms->size(); ++i) {
    const nlohmann::json& vm = (*vms)[i];
    if (!vm.is_object()) continue;
    if (auto err = decodeHostVars(json::FindKey(vm, "ansible_host_vars"), out.Configuration.Instances[i].AnsibleHostVars))
      return {{}, err};
  }
  return {std::move(out), {}};
}

base::Result<std::vector<InstanceJORVConnectionInfo>> createTunnelFromVMsToJorv(app::Context& ctx,
                                                                                const quenlorRecipe& target,
                                                                                bool reExec,
                                                                                uint32_t resourceGroupID) {
  ctx.Log().Info("Connecting the VMs of ", target.Name, " (", target.ID, ") of recipe ", target.RecipeID,
                 reExec ? " again" : "", " to the JORV VM");
  RecipeTunnelRun run{.ClusterID = target.ClusterID, .VMs = {}};
  for (const auto& vm : target.Instances) {
    // Only the run's own VMs get a connection into this server: a VM of another cluster or of
    // another group than the run's is refused before anything is asked of the controller.
    auto [inst, err] = db::GetInstanceByID(ctx.DB(), vm.ID);
    if (err) {
      ctx.Log().Info("Get instance from DB failed. Error: ", err);
      return {{}, errors::NewError(10109399, "Instance not found.")};
    }
    if (inst.ClusterID != target.ClusterID || (resourceGroupID != 0 && inst.ResourceGroupID != resourceGroupID)) {
      ctx.Log().Error("Instance ", vm.ID, " is not a VM of the recipe's resource group; no connection for it.");
      return {{}, errors::NewError(10109399, "Instance not found.")};
    }
    run.VMs.push_back({.ID = vm.ID, .Username = vm.Username});
  }
  return createTunnelFromVMsToJorv(ctx, run);
}

}  // namespace models
