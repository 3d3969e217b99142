// The VMs of a run, one after another in placement's order: a flavor of the VM's size, the
// image it asks for (downloaded by the cluster when it has not fetched it yet), then the VM
// itself in the run's resource group with the datastores, networks and devices it was given.
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include "base/localzone.hpp"
#include "db/recipes/recipe_installed_template.hpp"
#include "db/recipes/recipe_vm.hpp"
#include "json/jsonfields.hpp"
#include "models/instances/instances.hpp"
#include "models/recipes/recipe_infrastructure.hpp"
#include "models/storage/flavors.hpp"
#include "models/storage/images.hpp"

namespace models {

namespace {

using OJson = nlohmann::ordered_json;

std::string text(const OJson& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t number(const OJson& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return 0;
  return it->is_number_unsigned() ? static_cast<int64_t>(it->get<uint64_t>()) : it->get<int64_t>();
}

const OJson& list(const OJson& o, const char* key) {
  static const OJson kEmpty = OJson::array();
  auto it = o.find(key);
  return it != o.end() && it->is_array() ? *it : kEmpty;
}

std::string underscores(std::string s) {
  for (auto& c : s) {
    if (c == ' ') c = '_';
  }
  return s;
}

bool matches(const std::string& want, const std::string& have) { return want.empty() || want == have; }

void save(app::Context& ctx, db::Recipe& recipe) {
  if (auto err = recipe.Update(ctx.DB())) ctx.Log().Error(err);
}

}  // namespace

// Local time as year, month, day, hour (00 to 23), minute and second, then the milliseconds in
// three digits: two flavors made at 02:05 and 14:05, or a few milliseconds apart, never share a
// name.
std::string FlavorTimeStamp(std::chrono::system_clock::time_point at) {
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(at);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - secs).count();
  std::tm tm{};
  base::localzone::ToLocal(std::chrono::system_clock::to_time_t(secs), tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

namespace {

// Two runs that make a flavor for the same template VM in the same millisecond would ask for
// one name twice, and the controller refuses the second: a name already handed out for this
// stamp gets a suffix.
std::string UniqueFlavorName(const std::string& base, const std::string& stamp) {
  static std::mutex mu;
  static std::string lastStamp;
  static std::map<std::string, int> issued;  // names handed out with lastStamp
  std::lock_guard<std::mutex> g(mu);
  if (stamp != lastStamp) {
    lastStamp = stamp;
    issued.clear();
  }
  const std::string name = base + stamp;
  const int n = issued[name]++;
  return n == 0 ? name : name + "_" + std::to_string(n + 1);
}

}  // namespace

base::Result<std::vector<ApplicationInstanceInfo>> createConfiguration(app::Context& ctx,
                                                                       const std::vector<RecipeInstances>& vms,
                                                                       OJson rg, const Cluster& cluster,
                                                                       db::Recipe& recipe, const std::string& role) {
  const auto& log = ctx.Log();
  auto& h = ctx.DB();
  auto fail = [&](base::Error err) -> base::Result<std::vector<ApplicationInstanceInfo>> {
    recipe.Status = "ERROR";
    save(ctx, recipe);
    return {{}, std::move(err)};
  };
  if (!rg.contains("flavors") || !rg["flavors"].is_array()) rg["flavors"] = OJson::array();
  const uint32_t rgID = static_cast<uint32_t>(number(rg, "id"));

  std::string templateName;
  if (auto [it, err] = db::GetRecipeInstalledTemplate(h, recipe.TemplateID); !err) templateName = it.Name;

  auto flavors = NewFlavorCtrl(ctx);
  auto images = NewImageCtrl(ctx);
  auto instances = NewInstanceCtrl(ctx);
  auto& timing = RecipeInfraClock();
  const int64_t attempts = ctx.Conf().CheckImageStatusRetries + 1;
  const int64_t downloadReads = ctx.Conf().DownloadImageTimeoutMins + 1;
  // Devices handed to a VM of this run are not free for the next one, whatever the group's
  // copy of the device says.
  std::set<uint64_t> pciTaken, pltTaken;
  std::vector<ApplicationInstanceInfo> out;

  for (const auto& vm : vms) {
    // 1. A flavor of exactly the VM's size: the group's (the last that fits), else a new one.
    std::optional<uint32_t> flavorID;
    for (const auto& f : rg["flavors"]) {
      if (number(f, "root_disk_gb") == vm.RootDiskSize && number(f, "extra_disk_1_gb") == vm.ExtraDisk1Size &&
          number(f, "extra_disk_2_gb") == vm.ExtraDisk2Size && number(f, "vcpus") == vm.Cores &&
          number(f, "memory_mb") == vm.Memory) {
        flavorID = static_cast<uint32_t>(number(f, "id"));
      }
    }
    if (!flavorID) {
      CreateFlavorOpts opts{.Name = UniqueFlavorName(
                                "flavor_" + underscores(templateName) + "_" + underscores(vm.InstanceName) + "_",
                                FlavorTimeStamp(timing.now())),
                            .MemoryMB = vm.Memory,
                            .VCPUs = vm.Cores,
                            .RootDiskInGB = vm.RootDiskSize,
                            .ExtraDisk1InGB = vm.ExtraDisk1Size,
                            .ExtraDisk2InGB = vm.ExtraDisk2Size,
                            .InUse = false};
      auto [flavor, ferr] = flavors.AddClusterFlavor(cluster.ID, opts);
      if (ferr) {
        log.Error("Failed to create flavor");
        return fail(ferr);
      }
      rg["flavors"].push_back(OJson::parse(jsonfields::Dump(flavor)));
      flavorID = flavor.ID;
    }

    // 2. The image: one of the VM's image name, else the last of its distro, version and type.
    auto [all, ierr] = images.GetAllImagesByClusterAndImageStatus(cluster.ID, "");
    if (ierr) {
      log.Error("Failed to retrieve images from the Quenlor");
      return fail(ierr);
    }
    const std::string vmType = vm.VMType.empty() ? "hvm" : vm.VMType;
    std::optional<Image> image;
    for (const auto& img : all) {
      if (img.Name == vm.Name) {
        image = img;
        break;
      }
      if (img.OSDistro == vm.Distro && img.OSVersion == vm.Version && img.VMType == vmType) image = img;
    }
    if (!image) {
      log.Error("Failed to download image from the Quenlor");
      return fail(base::Error("Failed to download image from the Quenlor"));
    }
    log.Info("image status:", image->Status, " image ID", image->ID);

    // 3. Until the cluster has the image.
    auto [dbCluster, cerr] = db::GetCluster(h, cluster.ID);
    if (cerr) return fail(cerr);
    enum class Wait { kEnabled, kError };
    // Reads the image every 60 seconds while it downloads: "enabled", "error", or the failure.
    auto waitDownload = [&]() -> base::Result<Wait> {
      recipe.Status = "DOWNLOADING_TEMPLATES";
      save(ctx, recipe);
      for (int64_t i = 0; i < downloadReads; ++i) {
        timing.pause(std::chrono::seconds(60));
        auto [now, gerr] = images.getImageFromQuenlor(dbCluster, image->QuenlorID);
        if (gerr) {
          log.Error("Failed to download image from the Quenlor");
          return {{}, gerr};
        }
        if (now.Status == "enabled") return {Wait::kEnabled, {}};
        if (now.Status == "error") return {Wait::kError, {}};
      }
      log.Error("Reached timeout while trying to download image");
      return {{}, base::Error("Reached timeout while trying to download image")};
    };
    bool ready = image->Status == "enabled";
    bool retry = image->Status == "error" || image->Status == "disabled";
    if (image->Status == "downloading") {
      // A download under way (of another run, or of a user) is waited for, not taken for a
      // failure; one that ends in "error" is asked for again.
      log.Info("Wait for 5 seconds to check the image status, its on downloading");
      auto [w, werr] = waitDownload();
      if (werr) return fail(werr);
      ready = w == Wait::kEnabled;
      retry = !ready;
    }
    for (int64_t a = 0; !ready && retry && a < attempts; ++a) {
      const bool last = a == attempts - 1;
      if (auto [ok, derr] = images.downloadFromQuenlor(dbCluster, image->QuenlorID); derr) {
        log.Error("Failed to download image from the Quenlor");
      }
      log.Info("Wait for 5 seconds to check the image status");
      timing.pause(std::chrono::seconds(5));
      auto [now, gerr] = images.getImageFromQuenlor(dbCluster, image->QuenlorID);
      if (gerr) {
        log.Error("Failed to download image from the Quenlor");
        return fail(gerr);
      }
      if (last) log.Info("image status is:", now.Status);
      if (now.Status == "enabled") {
        ready = true;
      } else if (now.Status == "downloading") {
        log.Info("Wait for 5 seconds to check the image status, its on downloading");
        auto [w, werr] = waitDownload();
        if (werr) return fail(werr);
        ready = w == Wait::kEnabled;
      }
    }
    if (!ready) {
      log.Error("Failed to download image from the Quenlor");
      return fail(base::Error("Failed to download image from the Quenlor"));
    }

    // 4.
    log.Info("image ID", image->ID);
    recipe.Status = "CREATING_VMS";
    save(ctx, recipe);

    CreateInstanceOpts opts;
    opts.Name = vm.InstanceName;
    opts.ImageID = image->ID;
    opts.FlavorID = flavorID;

    // 5. The datastores placement chose, by their IDs on the cluster. A disk that names no
    // datastore of the group cannot be made: the request would carry a name for an ID.
    log.Info("root datastore: ", vm.RootDiskDatastore);
    auto datastore = [&](const std::string& name, int64_t size, std::string& to) -> base::Error {
      if (name.empty() && size <= 0) return {};
      for (const auto& d : list(rg, "datastores")) {
        if (text(d, "name") == name) {
          to = text(d, "datastore_id");
          return {};
        }
      }
      log.Error("Datastore ", name, " is not a datastore of the resource group");
      return base::Error("Datastore \"" + name + "\" of instance " + vm.InstanceName +
                         " is not a datastore of the resource group");
    };
    if (auto e = datastore(vm.RootDiskDatastore, std::max<int64_t>(vm.RootDiskSize, 1), opts.Datastores.RootDisk)) {
      return fail(e);
    }
    if (auto e = datastore(vm.ExtraDisk1Datastore, vm.ExtraDisk1Size, opts.Datastores.ExtraDisk1)) return fail(e);
    if (auto e = datastore(vm.ExtraDisk2Datastore, vm.ExtraDisk2Size, opts.Datastores.ExtraDisk2)) return fail(e);
    log.Info("root datastore: ", opts.Datastores.RootDisk, " datastores: ", list(rg, "datastores").dump(),
             " networks: ", list(rg, "networks").size());

    // 6. Networks.
    for (const auto& name : vm.Networks) {
      for (const auto& n : list(rg, "networks")) {
        log.Info("netf.Name:", text(n, "name"), " instNet:", name);
        if (text(n, "name") != name) continue;
        InstanceInterface f;
        f.NetworkID = static_cast<uint32_t>(number(n, "id"));
        log.Info("add network to the opts, :", f.NetworkID);
        opts.Networks.push_back(f);
      }
    }

    // 7. and 8. The devices the VM asks for, each a free one of the group; a VM whose device
    // the group lacks is not made without it.
    for (const auto& want : vm.PCIDevs) {
      bool found = false;
      for (const auto& d : list(rg, "pcidevs")) {
        uint64_t id = static_cast<uint64_t>(number(d, "id"));
        bool attached = d.contains("vm") && !d["vm"].is_null();
        if (pciTaken.count(id) || attached) continue;
        if (matches(want.Vendor, text(d, "vendor")) && matches(want.Type, text(d, "type")) &&
            matches(want.PCIModel, text(d, "model"))) {
          pciTaken.insert(id);
          opts.PCIDevIDs.push_back(static_cast<uint32_t>(id));
          found = true;
          break;
        }
      }
      if (!found) {
        log.Error("No free PCI device ", want.Vendor, " ", want.PCIModel, " ", want.Type, " in the resource group");
        return fail(base::Error("No free PCI device " + want.Vendor + " " + want.PCIModel + " " + want.Type +
                                " in the resource group for instance " + vm.InstanceName));
      }
    }
    for (const auto& want : vm.PLTDevs) {
      bool found = false;
      for (const auto& d : list(rg, "pltdevs")) {
        uint64_t id = static_cast<uint64_t>(number(d, "id"));
        bool attached = d.contains("vm") && !d["vm"].is_null();
        if (pltTaken.count(id) || attached) continue;
        if (matches(want.ModelName, text(d, "model_name"))) {
          pltTaken.insert(id);
          opts.PLTDevIDs.push_back(static_cast<uint32_t>(id));
          found = true;
          break;
        }
      }
      if (!found) {
        log.Error("No free PLT device ", want.ModelName, " in the resource group");
        return fail(base::Error("No free PLT device " + want.ModelName + " in the resource group for instance " +
                                vm.InstanceName));
      }
    }

    // 9. The VM.
    auto [inst, err] = instances.CreateInstanceOnResourceGroup(rgID, opts, role);
    if (err) {
      log.Info("Failed to create instance");
      log.Error(err);
      recipe.Error = err.Text();
      return fail(err);
    }
    log.Info("instance created: ", inst.ID, " ", inst.QuenlorID);
    out.push_back(ApplicationInstanceInfo{.ID = inst.ID,
                                          .QuenlorID = std::to_string(inst.QuenlorID),
                                          .IPs = {},
                                          .InventoryGroups = vm.AnsibleInventoryGroups,
                                          .HostVars = vm.AnsibleHostVars,
                                          .Username = vm.UserName,
                                          .ReservedPort = 0});
    db::RecipeVM link;
    link.RecipeID = recipe.ID;
    link.VMID = inst.ID;
    if (auto lerr = link.Create(h)) log.Error(lerr);
    save(ctx, recipe);
  }
  {
    std::string ids;
    for (const auto& a : out) ids += " " + std::to_string(a.ID);
    log.Info("instances of the recipe:", ids);
  }
  return {std::move(out), {}};
}

}  // namespace models
