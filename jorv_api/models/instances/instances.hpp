// Virtual machines ("instances") of every managed cluster: the controller object every instance
// operation is a method of (or takes), the bodies of its requests, the instance alert and the
// replaceable stop-and-wait of a cluster update. The served record is served_instance.hpp's, the list
// instance_list.hpp's, the controller's record and the mirror's writes instance_writes.hpp's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/context.hpp"
#include "base/error.hpp"
#include "db/clusters/cluster.hpp"
#include "db/db.hpp"
#include "db/instances/instance.hpp"
#include "db/instances/instance_interface.hpp"
#include "db/resource_groups/network.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "models/storage/images.hpp"
#include "models/resource_groups/pci_devs.hpp"
#include "models/resource_groups/plt_devs.hpp"
#include "models/storage/vdisks.hpp"
#include "models/instances/instance_list.hpp"
#include "models/instances/instance_writes.hpp"
#include "models/instances/served_instance.hpp"
#include "peer/cluster_locks.hpp"

namespace models {

// Writes one instance alert row ("Instance") through `h`; best effort, nothing is reported.
void CreateInstanceAlarmEntry(db::Handle& h, const std::string& description, const std::string& level,
                              const std::string& title, uint32_t clusterID, uint32_t objectID);

// ---- replaceable for tests ----

// Stops a VM and waits until the mirror shows it "SHUTOFF" (the shut-off before a cluster
// update runs one per running VM). Replaceable; the default sends the stop action and polls the
// mirror until the configured stop time-out.
using StopAndWaitFunc =
    std::function<base::Error(app::Context&, uint32_t rgID, uint32_t instanceID, std::string_view role)>;
StopAndWaitFunc& StopInstanceAndWaitShutoff();

// ---- the instance controller ----

// The controller's VM creation body with every key in its place and nothing chosen yet (no
// image, flavor, networks, devices or sizes); instance creation and a move fill it in.
nlohmann::ordered_json InstanceCreateBody(const std::string& name, nlohmann::ordered_json datastores,
                                          uint32_t rgQuenlorID, const std::string& hostname);

// The caller's right on a VM's resource group: refusal logged as "Not allowed to access RG.",
// 403 with `code` and the standard message. Shared by every instance operation.
base::Result<base::Empty> CheckInstanceAccess(app::Context& ctx, std::string_view role, uint32_t rgID, int64_t code);

// Credentials of a VM as its controller reports them; passed on, never stored or logged.
struct InstanceCredentials {
  std::string Username;
  std::string Password;

  template <class V>
  void Fields(V& v) {
    v("Username", Username, {.json = "username"});
    v("Password", Password, {.json = "password"});
  }
};

struct VDisksByDatastore {
  std::string RootDisk;
  std::string SnapshotDatastore;
  std::string ExtraDisk1;
  std::string ExtraDisk2;
  std::string CDROM;

  template <class V>
  void Fields(V& v) {
    v("RootDisk", RootDisk, {.json = "root_disk"});
    v("SnapshotDatastore", SnapshotDatastore, {.json = "snapshot_datastore"});
    v("ExtraDisk1", ExtraDisk1, {.json = "extra_disk_1"});
    v("ExtraDisk2", ExtraDisk2, {.json = "extra_disk_2"});
    v("CDROM", CDROM, {.json = "cdrom"});
  }
};

// The body of a create request (local database IDs).
struct CreateInstanceOpts {
  std::string Name;
  std::optional<uint32_t> ImageID;
  std::optional<uint32_t> FlavorID;
  VDisksByDatastore Datastores;
  std::vector<InstanceInterface> Networks;
  std::vector<uint32_t> PCIDevIDs;
  std::vector<uint32_t> PLTDevIDs;
  int64_t RootDiskInGB = 0;
  std::optional<int64_t> ExtraDisk1InGB;
  std::optional<int64_t> ExtraDisk2InGB;
  int64_t MemoryMB = 0;
  int64_t VCPUs = 0;
  int64_t ResourceGroupID = 0;  // ignored: the group is the path's
  std::optional<uint32_t> NodeID;
  std::string Hostname;
  std::optional<uint32_t> CDROMImageID;
  std::optional<bool> BootFromCDROM;
  std::optional<bool> EnableFactoryReset;
  CloudInitOpts CloudInit;

  template <class V>
  void Fields(V& v) {
    v("Name", Name, {.json = "name"});
    v("ImageID", ImageID, {.json = "image_id"});
    v("FlavorID", FlavorID, {.json = "flavor_id"});
    v("Datastores", Datastores, {.json = "datastores"});
    v("Networks", Networks, {.json = "networks"});
    v("PCIDevIDs", PCIDevIDs, {.json = "pcidev_ids"});
    v("PLTDevIDs", PLTDevIDs, {.json = "pltdev_ids"});
    v("RootDiskInGB", RootDiskInGB, {.json = "root_disk_gb"});
    v("ExtraDisk1InGB", ExtraDisk1InGB, {.json = "extra_disk_1_gb"});
    v("ExtraDisk2InGB", ExtraDisk2InGB, {.json = "extra_disk_2_gb"});
    v("MemoryMB", MemoryMB, {.json = "memory_mb"});
    v("VCPUs", VCPUs, {.json = "vcpus"});
    v("ResourceGroupID", ResourceGroupID, {.json = "resource_group_id"});
    v("NodeID", NodeID, {.json = "node_id"});
    v("Hostname", Hostname, {.json = "hostname"});
    v("CDROMImageID", CDROMImageID, {.json = "cd_rom_image_id"});
    v("BootFromCDROM", BootFromCDROM, {.json = "boot_from_cd_rom"});
    v("EnableFactoryReset", EnableFactoryReset, {.json = "enable_factory_reset"});
    v("CloudInit", CloudInit, {.json = "cloudinit"});
  }
};

// What an operation answers: the result and the status it is answered with (errors carry their
// own status).
template <class T>
struct Answered {
  T value{};
  int status = 200;
};

// The instance controller: lives for one request, scheduler tick or background job. Its
// operations use the context's log, database and controller connector. Operations of other
// files take an instanceCtrl& (or its Ctx()) and follow the same conventions.
class instanceCtrl {
 public:
  explicit instanceCtrl(app::Context& ctx) : ctx_(ctx) {}

  app::Context& Ctx() const { return ctx_; }
  std::string GetRequestID() const { return ctx_.GetRequestID(); }
  std::string GetLoggedInUser() const { return ctx_.GetLoggedInUser(); }

  // The pull of one cluster's VMs (also registered as the pull "UpdateInstancesForCluster").
  void UpdateInstancesForCluster(uint32_t clusterID);
  // One resource group's VMs from the controller, with user data (and AWS addresses) filled in.
  base::Result<std::vector<QuenlorInstance>> getInstancesFromQuenlor(const db::Cluster& cluster,
                                                                     const db::ResourceGroup& rg);

  base::Result<Instance> CreateInstanceOnResourceGroup(uint32_t rgID, const CreateInstanceOpts& opts,
                                                       std::string_view role);

  // The groups whose VMs the caller lists (to write with InstanceListWriter): every group the
  // role may see of the given clusters (every cluster when none is given) that are enabled.
  base::Result<std::vector<uint32_t>> GetAllInstances(std::string_view role, const std::vector<uint64_t>& clusterIDs);
  // The one group after its checks (to write strictly: a failed read is a 500).
  base::Result<std::vector<uint32_t>> GetInstancesFromResourceGroup(uint32_t rgID, std::string_view role);
  base::Result<Instance> GetInstance(uint32_t instanceID, std::optional<uint32_t> rgID, std::string_view role);
  base::Result<Instance> getInstanceByQuenlorID(uint32_t quenlorID, uint32_t rgID, std::string_view role);
  // 200 with the VM, or 204 with nothing for "destroy". After an accepted action the cluster's
  // pull runs in the background.
  base::Result<Answered<std::optional<Instance>>> DoInstanceAction(uint32_t instanceID, std::string_view role,
                                                                   const std::string& action,
                                                                   std::optional<uint32_t> rgID);
  base::Result<InstanceCredentials> GetInstanceCredentials(uint32_t instanceID, std::optional<uint32_t> rgID,
                                                           std::string_view role);
  base::Result<base::Empty> DeleteInstance(uint32_t instanceID, std::optional<uint32_t> rgID, std::string_view role);

  // Around a cluster update.
  base::Error ShutOffClusterInstancesForUpdate(uint32_t clusterID);
  void resetActiveBeforeUpdateFlagInstances(uint32_t clusterID);
  void StartupActiveBeforeUpdateInstances(uint32_t clusterID);

 private:
  app::Context& ctx_;
};

inline instanceCtrl NewInstanceCtrl(app::Context& ctx) { return instanceCtrl(ctx); }

// The registered pull "UpdateInstancesForCluster".
void UpdateInstancesForCluster(app::Context& ctx, const db::Cluster& cluster);

// Runs the cluster's instance pull as a background task on a job context of its own (the
// request's context ends before it does).
void StartBackgroundInstancePull(app::Context& ctx, uint32_t clusterID);

}  // namespace models
