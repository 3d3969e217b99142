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
#include "db/storage/image.hpp"
#include "json/jsonfields.hpp"
#include "models/instances/instances.hpp"
#include "models/recipes/recipe_infrastructure.hpp"
#include "models/recipes/recipe_state.hpp"
#include "models/storage/flavors.hpp"
#include "models/storage/images.hpp"

namespace models {

namespace {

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

// The making of a run's VMs, one after another, each through the same named steps over the
// state they share. A step's error marks the recipe row "ERROR" and ends the making of the VMs.
class provisioning {
 public:
  provisioning(app::Context& ctx, ResourceGroupRecord rg, const Cluster& cluster, db::Recipe& recipe,
               const std::string& role)
      : ctx_(ctx), log_(ctx.Log()), h_(ctx.DB()), rg_(std::move(rg)), cluster_(cluster), recipe_(recipe),
        role_(role), attempts_(ctx.Conf().CheckImageStatusRetries + 1),
        downloadReads_(ctx.Conf().DownloadImageTimeoutMins + 1) {}

  base::Result<std::vector<ApplicationInstanceInfo>> Run(const std::vector<RecipeInstances>& vms) {
    rgID_ = rg_.ID;
    if (auto [it, err] = db::GetRecipeInstalledTemplate(h_, recipe_.TemplateID); !err) templateName_ = it.Name;

    using Step = base::Error (provisioning::*)(const RecipeInstances&);
    static constexpr Step steps[] = {
        &provisioning::chooseFlavor,   &provisioning::chooseImage, &provisioning::waitForImage,
        &provisioning::startVM,        &provisioning::placeDisks,  &provisioning::attachNetworks,
        &provisioning::attachDevices,  &provisioning::createVM,
    };
    for (const auto& vm : vms) {
      vm_ = {};
      for (Step s : steps) {
        if (auto err = (this->*s)(vm)) return fail(std::move(err));
      }
    }
    std::string ids;
    for (const auto& a : out_) ids += " " + std::to_string(a.ID);
    log_.Info("instances of the recipe:", ids);
    return {std::move(out_), {}};
  }

 private:
  base::Error chooseFlavor(const RecipeInstances& vm);
  base::Error chooseImage(const RecipeInstances& vm);
  base::Error waitForImage(const RecipeInstances& vm);
  base::Error startVM(const RecipeInstances& vm);
  base::Error placeDisks(const RecipeInstances& vm);
  base::Error attachNetworks(const RecipeInstances& vm);
  base::Error attachDevices(const RecipeInstances& vm);
  base::Error createVM(const RecipeInstances& vm);

  enum class Wait { kEnabled, kError };
  base::Result<Wait> waitDownload();

  base::Result<std::vector<ApplicationInstanceInfo>> fail(base::Error err) {
    SetRecipeState(recipe_, RecipeState::Error);
    save(ctx_, recipe_);
    return {{}, std::move(err)};
  }

  app::Context& ctx_;
  const uxlog::RequestLog& log_;
  db::Handle& h_;
  // The group; the flavors made for earlier VMs of the run are added to its list.
  ResourceGroupRecord rg_;
  const Cluster& cluster_;
  db::Recipe& recipe_;
  const std::string& role_;
  const int64_t attempts_;
  const int64_t downloadReads_;
  uint32_t rgID_ = 0;
  std::string templateName_;
  // Devices handed to a VM of this run are not free for the next one, whatever the group's
  // copy of the device says.
  std::set<uint32_t> pciTaken_, pltTaken_;
  std::vector<ApplicationInstanceInfo> out_;

  // What the steps find out for the VM being made.
  struct {
    std::optional<uint32_t> flavorID;
    std::optional<Image> image;
    db::Cluster dbCluster;
    CreateInstanceOpts opts;
  } vm_;
};

// A flavor of exactly the VM's size: the group's (the last that fits), else a new one.
base::Error provisioning::chooseFlavor(const RecipeInstances& vm) {
  for (const auto& f : rg_.Flavors) {
    if (f.RootDiskInGB == vm.RootDiskSize && f.ExtraDisk1InGB == vm.ExtraDisk1Size &&
        f.ExtraDisk2InGB == vm.ExtraDisk2Size && f.VCPUs == vm.Cores && f.MemoryMB == vm.Memory) {
      vm_.flavorID = f.ID;
    }
  }
  if (vm_.flavorID) return {};
  CreateFlavorOpts opts{.Name = UniqueFlavorName(
                            "flavor_" + underscores(templateName_) + "_" + underscores(vm.InstanceName) + "_",
                            FlavorTimeStamp(ctx_.Clock().Now())),
                        .MemoryMB = vm.Memory,
                        .VCPUs = vm.Cores,
                        .RootDiskInGB = vm.RootDiskSize,
                        .ExtraDisk1InGB = vm.ExtraDisk1Size,
                        .ExtraDisk2InGB = vm.ExtraDisk2Size,
                        .InUse = false};
  auto [flavor, ferr] = NewFlavorCtrl(ctx_).AddClusterFlavor(cluster_.ID, opts);
  if (ferr) {
    log_.Error("Failed to create flavor");
    return ferr;
  }
  vm_.flavorID = flavor.ID;
  rg_.Flavors.push_back(std::move(flavor));
  return {};
}

// The image: one of the VM's image name, else the last of its distro, version and type.
base::Error provisioning::chooseImage(const RecipeInstances& vm) {
  auto [all, ierr] = NewImageCtrl(ctx_).GetAllImagesByClusterAndImageStatus(cluster_.ID, "");
  if (ierr) {
    log_.Error("Failed to retrieve images from the Quenlor");
    return ierr;
  }
  const std::string vmType = vm.VMType.empty() ? "hvm" : vm.VMType;
  for (const auto& img : all) {
    if (img.Name == vm.Name) {
      vm_.image = img;
      break;
    }
    if (img.OSDistro == vm.Distro && img.OSVersion == vm.Version && img.VMType == vmType) vm_.image = img;
  }
  if (!vm_.image) {
    log_.Error("Failed to download image from the Quenlor");
    return base::Error("Failed to download image from the Quenlor");
  }
  log_.Info("image status:", vm_.image->Status, " image ID", vm_.image->ID);
  return {};
}

// Reads the image every 60 seconds while it downloads: "enabled", "error", or the failure.
base::Result<provisioning::Wait> provisioning::waitDownload() {
  SetRecipeState(recipe_, RecipeState::DownloadingTemplates);
  save(ctx_, recipe_);
  auto images = NewImageCtrl(ctx_);
  for (int64_t i = 0; i < downloadReads_; ++i) {
    ctx_.Clock().Pause(std::chrono::seconds(60));
    auto [now, gerr] = images.getImageFromQuenlor(vm_.dbCluster, vm_.image->QuenlorID);
    if (gerr) {
      log_.Error("Failed to download image from the Quenlor");
      return {{}, gerr};
    }
    const db::ImageStatus st = db::ParseImageStatus(now.Status);
    if (st == db::ImageStatus::Enabled) return {Wait::kEnabled, {}};
    if (st == db::ImageStatus::Error) return {Wait::kError, {}};
  }
  log_.Error("Reached timeout while trying to download image");
  return {{}, base::Error("Reached timeout while trying to download image")};
}

// Until the cluster has the image.
base::Error provisioning::waitForImage(const RecipeInstances&) {
  auto [dbCluster, cerr] = db::GetCluster(h_, cluster_.ID);
  if (cerr) return cerr;
  vm_.dbCluster = std::move(dbCluster);
  const Image& image = *vm_.image;
  auto images = NewImageCtrl(ctx_);
  const db::ImageStatus st = db::ParseImageStatus(image.Status);
  bool ready = st == db::ImageStatus::Enabled;
  bool retry = st == db::ImageStatus::Error || st == db::ImageStatus::Disabled;
  if (st == db::ImageStatus::Downloading) {
    // A download under way (of another run, or of a user) is waited for, not taken for a
    // failure; one that ends in "error" is asked for again.
    log_.Info("Wait for 5 seconds to check the image status, its on downloading");
    auto [w, werr] = waitDownload();
    if (werr) return werr;
    ready = w == Wait::kEnabled;
    retry = !ready;
  }
  for (int64_t a = 0; !ready && retry && a < attempts_; ++a) {
    const bool last = a == attempts_ - 1;
    if (auto [ok, derr] = images.downloadFromQuenlor(vm_.dbCluster, image.QuenlorID); derr) {
      log_.Error("Failed to download image from the Quenlor");
    }
    log_.Info("Wait for 5 seconds to check the image status");
    ctx_.Clock().Pause(std::chrono::seconds(5));
    auto [now, gerr] = images.getImageFromQuenlor(vm_.dbCluster, image.QuenlorID);
    if (gerr) {
      log_.Error("Failed to download image from the Quenlor");
      return gerr;
    }
    if (last) log_.Info("image status is:", now.Status);
    if (const db::ImageStatus nowStatus = db::ParseImageStatus(now.Status); nowStatus == db::ImageStatus::Enabled) {
      ready = true;
    } else if (nowStatus == db::ImageStatus::Downloading) {
      log_.Info("Wait for 5 seconds to check the image status, its on downloading");
      auto [w, werr] = waitDownload();
      if (werr) return werr;
      ready = w == Wait::kEnabled;
    }
  }
  if (!ready) {
    log_.Error("Failed to download image from the Quenlor");
    return base::Error("Failed to download image from the Quenlor");
  }
  return {};
}

base::Error provisioning::startVM(const RecipeInstances& vm) {
  log_.Info("image ID", vm_.image->ID);
  SetRecipeState(recipe_, RecipeState::CreatingVMs);
  save(ctx_, recipe_);
  vm_.opts.Name = vm.InstanceName;
  vm_.opts.ImageID = vm_.image->ID;
  vm_.opts.FlavorID = vm_.flavorID;
  return {};
}

// The datastores placement chose, by their IDs on the cluster. A disk that names no datastore
// of the group cannot be made: the request would carry a name for an ID.
base::Error provisioning::placeDisks(const RecipeInstances& vm) {
  log_.Info("root datastore: ", vm.RootDiskDatastore);
  auto datastore = [&](const std::string& name, int64_t size, std::string& to) -> base::Error {
    if (name.empty() && size <= 0) return {};
    for (const auto& d : rg_.Datastores) {
      if (d.Name == name) {
        to = d.QuenlorID;
        return {};
      }
    }
    log_.Error("Datastore ", name, " is not a datastore of the resource group");
    return base::Error("Datastore \"" + name + "\" of instance " + vm.InstanceName +
                       " is not a datastore of the resource group");
  };
  auto& ds = vm_.opts.Datastores;
  if (auto e = datastore(vm.RootDiskDatastore, std::max<int64_t>(vm.RootDiskSize, 1), ds.RootDisk)) return e;
  if (auto e = datastore(vm.ExtraDisk1Datastore, vm.ExtraDisk1Size, ds.ExtraDisk1)) return e;
  if (auto e = datastore(vm.ExtraDisk2Datastore, vm.ExtraDisk2Size, ds.ExtraDisk2)) return e;
  std::string datastores;
  json::AppendList(datastores, rg_.Datastores);
  log_.Info("root datastore: ", ds.RootDisk, " datastores: ", datastores, " networks: ", rg_.Networks.size());
  return {};
}

base::Error provisioning::attachNetworks(const RecipeInstances& vm) {
  for (const auto& name : vm.Networks) {
    for (const auto& n : rg_.Networks) {
      log_.Info("netf.Name:", n.Name, " instNet:", name);
      if (n.Name != name) continue;
      InstanceInterface f;
      f.NetworkID = n.ID;
      log_.Info("add network to the opts, :", f.NetworkID);
      vm_.opts.Networks.push_back(f);
    }
  }
  return {};
}

// The devices the VM asks for, each a free one of the group; a VM whose device the group lacks
// is not made without it.
base::Error provisioning::attachDevices(const RecipeInstances& vm) {
  for (const auto& want : vm.PCIDevs) {
    bool found = false;
    for (const auto& d : rg_.PCIDevs) {
      if (pciTaken_.count(d.ID) || d.VM) continue;
      if (matches(want.Vendor, d.Vendor) && matches(want.Type, d.Type) && matches(want.PCIModel, d.PCIModel)) {
        pciTaken_.insert(d.ID);
        vm_.opts.PCIDevIDs.push_back(d.ID);
        found = true;
        break;
      }
    }
    if (!found) {
      log_.Error("No free PCI device ", want.Vendor, " ", want.PCIModel, " ", want.Type, " in the resource group");
      return base::Error("No free PCI device " + want.Vendor + " " + want.PCIModel + " " + want.Type +
                         " in the resource group for instance " + vm.InstanceName);
    }
  }
  for (const auto& want : vm.PLTDevs) {
    bool found = false;
    for (const auto& d : rg_.PLTDevs) {
      if (pltTaken_.count(d.ID) || d.VM) continue;
      if (matches(want.ModelName, d.ModelName)) {
        pltTaken_.insert(d.ID);
        vm_.opts.PLTDevIDs.push_back(d.ID);
        found = true;
        break;
      }
    }
    if (!found) {
      log_.Error("No free PLT device ", want.ModelName, " in the resource group");
      return base::Error("No free PLT device " + want.ModelName + " in the resource group for instance " +
                         vm.InstanceName);
    }
  }
  return {};
}

base::Error provisioning::createVM(const RecipeInstances& vm) {
  auto [inst, err] = NewInstanceCtrl(ctx_).CreateInstanceOnResourceGroup(rgID_, vm_.opts, role_);
  if (err) {
    log_.Info("Failed to create instance");
    log_.Error(err);
    recipe_.Error = err.Text();
    return err;
  }
  log_.Info("instance created: ", inst.ID, " ", inst.QuenlorID);
  out_.push_back(ApplicationInstanceInfo{.ID = inst.ID,
                                         .QuenlorID = std::to_string(inst.QuenlorID),
                                         .IPs = {},
                                         .InventoryGroups = vm.AnsibleInventoryGroups,
                                         .HostVars = vm.AnsibleHostVars,
                                         .Username = vm.UserName,
                                         .ReservedPort = 0});
  db::RecipeVM link;
  link.RecipeID = recipe_.ID;
  link.VMID = inst.ID;
  if (auto lerr = link.Create(h_)) log_.Error(lerr);
  save(ctx_, recipe_);
  return {};
}

}  // namespace

base::Result<std::vector<ApplicationInstanceInfo>> createConfiguration(app::Context& ctx,
                                                                       const std::vector<RecipeInstances>& vms,
                                                                       ResourceGroupRecord rg, const Cluster& cluster,
                                                                       db::Recipe& recipe, const std::string& role) {
  return provisioning(ctx, std::move(rg), cluster, recipe, role).Run(vms);
}

}  // namespace models
