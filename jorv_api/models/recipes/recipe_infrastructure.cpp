// The template's resources as typed records, the clock of the waits, and the run's VM
// connections with the checks that keep them to the run's own VMs.
#include "models/recipes/recipe_infrastructure.hpp"

#include <thread>

#include "db/db.hpp"
#include "db/instances/instance.hpp"
#include "errors/errors.hpp"
#include "json/jsonfields.hpp"

namespace models {

namespace {

// One VM as the file has it; the host variables are a map of texts, read on their own.
struct InstanceInFile {
  std::string InstanceName;
  std::vector<std::string> Networks;
  std::vector<TemplatePCIDev> PCIDevs;
  std::vector<TemplatePLTDev> PLTDevs;
  int64_t RootDiskSize = 0;
  std::string RootDiskDatastore;
  int64_t ExtraDisk1Size = 0;
  std::string ExtraDisk1Datastore;
  int64_t ExtraDisk2Size = 0;
  std::string ExtraDisk2Datastore;
  int64_t Cores = 0;
  int64_t Memory = 0;
  std::string Name, Distro, Version, VMType;
  nlohmann::json AnsibleHostVars;
  std::vector<std::string> AnsibleInventoryGroups;
  std::string DKNode, UserName;

  template <class V>
  void Fields(V& v) {
    v("InstanceName", InstanceName, {.json = "instance_name"});
    v("Networks", Networks, {.json = "networks"});
    v("PCIDevs", PCIDevs, {.json = "pcidevs"});
    v("PLTDevs", PLTDevs, {.json = "pltdevs"});
    v("RootDiskSize", RootDiskSize, {.json = "root_disk_size"});
    v("RootDiskDatastore", RootDiskDatastore, {.json = "root_disk_datastore"});
    v("ExtraDisk1Size", ExtraDisk1Size, {.json = "extra_disk_1_size"});
    v("ExtraDisk1Datastore", ExtraDisk1Datastore, {.json = "extra_disk_1_datastore"});
    v("ExtraDisk2Size", ExtraDisk2Size, {.json = "extra_disk_2_size"});
    v("ExtraDisk2Datastore", ExtraDisk2Datastore, {.json = "extra_disk_2_datastrore"});
    v("Cores", Cores, {.json = "cores"});
    v("Memory", Memory, {.json = "memory"});
    v("Name", Name, {.json = "name"});
    v("Distro", Distro, {.json = "distro"});
    v("Version", Version, {.json = "version"});
    v("VMType", VMType, {.json = "vm_type"});
    v("AnsibleHostVars", AnsibleHostVars, {.json = "ansible_host_vars"});
    v("AnsibleInventoryGroups", AnsibleInventoryGroups, {.json = "ansible_inventory_groups"});
    v("DKNode", DKNode, {.json = "dk_node"});
    v("UserName", UserName, {.json = "user_name"});
  }
};

struct ConfigurationInFile {
  std::string RecipeType;
  std::vector<InstanceInFile> Instances;
  template <class V>
  void Fields(V& v) {
    v("RecipeType", RecipeType, {.json = "recipe_type"});
    v("Instances", Instances, {.json = "instances"});
  }
};

struct ResourcesInFile {
  RecipeInfrastructure Infrastructure;
  ConfigurationInFile Configuration;
  template <class V>
  void Fields(V& v) {
    v("Infrastructure", Infrastructure, {.json = "infrastructure"});
    v("Configuration", Configuration, {.json = "configuration"});
  }
};

}  // namespace

base::Result<RecipeResources> ParseRecipeResources(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return {{}, base::Error("the resources are no JSON object")};
  ResourcesInFile in;
  std::string why;
  if (!jsonfields::detail::DecodeRecord(nlohmann::json::parse(j.dump()), in, &why)) return {{}, base::Error(why)};
  RecipeResources out;
  out.Infrastructure = std::move(in.Infrastructure);
  out.Configuration.RecipeType = std::move(in.Configuration.RecipeType);
  for (auto& f : in.Configuration.Instances) {
    RecipeInstances vm;
    vm.InstanceName = std::move(f.InstanceName);
    vm.Networks = std::move(f.Networks);
    vm.PCIDevs = std::move(f.PCIDevs);
    vm.PLTDevs = std::move(f.PLTDevs);
    vm.RootDiskSize = f.RootDiskSize;
    vm.RootDiskDatastore = std::move(f.RootDiskDatastore);
    vm.ExtraDisk1Size = f.ExtraDisk1Size;
    vm.ExtraDisk1Datastore = std::move(f.ExtraDisk1Datastore);
    vm.ExtraDisk2Size = f.ExtraDisk2Size;
    vm.ExtraDisk2Datastore = std::move(f.ExtraDisk2Datastore);
    vm.Cores = f.Cores;
    vm.Memory = f.Memory;
    vm.Name = std::move(f.Name);
    vm.Distro = std::move(f.Distro);
    vm.Version = std::move(f.Version);
    vm.VMType = std::move(f.VMType);
    if (f.AnsibleHostVars.is_object()) {
      for (auto it = f.AnsibleHostVars.begin(); it != f.AnsibleHostVars.end(); ++it) {
        if (!it.value().is_string()) {
          return {{}, base::Error(utils::UnmarshalFieldError(it.value().type_name(), "ansible_host_vars", "string"))};
        }
        vm.AnsibleHostVars[it.key()] = it.value().get<std::string>();
      }
    } else if (!f.AnsibleHostVars.is_null()) {
      return {{}, base::Error(utils::UnmarshalFieldError(f.AnsibleHostVars.type_name(), "ansible_host_vars", "map"))};
    }
    vm.AnsibleInventoryGroups = std::move(f.AnsibleInventoryGroups);
    vm.DKNode = std::move(f.DKNode);
    vm.UserName = std::move(f.UserName);
    out.Configuration.Instances.push_back(std::move(vm));
  }
  return {std::move(out), {}};
}

RecipeInfraTiming& RecipeInfraClock() {
  static RecipeInfraTiming t{.pause = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); }};
  return t;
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
      return {{}, utils::NewError(10109399, "Instance not found.")};
    }
    if (inst.ClusterID != target.ClusterID || (resourceGroupID != 0 && inst.ResourceGroupID != resourceGroupID)) {
      ctx.Log().Error("Instance ", vm.ID, " is not a VM of the recipe's resource group; no connection for it.");
      return {{}, utils::NewError(10109399, "Instance not found.")};
    }
    run.VMs.push_back({.ID = vm.ID, .Username = vm.Username});
  }
  return createTunnelFromVMsToJorv(ctx, run);
}

}  // namespace models
