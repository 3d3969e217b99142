// Virtual machines ("instances") of every managed cluster: the controller object every instance
// operation is a method of (or takes), the served record, the controller's record, the
// conversions from the database mirror to the served record, the writers that store a
// controller record in the mirror, the instance alert and the per-cluster instance lock.
//
// The served record is always built from the database, never passed through from a controller.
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
#include "peer/aws/ec2_views.hpp"
#include "peer/cluster_locks.hpp"

namespace models {

// The cloud-init data of a VM: the body of the controller's user-data call and of the user-data
// routes.
struct CloudInitOpts {
  std::string Userdata;
  std::string Metadata;
  bool RebootInstance = false;

  template <class V>
  void Fields(V& v) {
    v("Userdata", Userdata, {.json = "userdata"});
    v("Metadata", Metadata, {.json = "metadata"});
    v("RebootInstance", RebootInstance, {.json = "reboot_instance"});
  }
};

// One network interface of a VM: served (local IDs), sent in a create request and received from
// a controller (the controller's interface and network IDs).
struct InstanceInterface {
  uint32_t ID = 0;
  std::string Name;
  std::string NetworkName;
  bool IsHidden = false;
  uint32_t NetworkID = 0;
  std::string IP;
  std::string AssociatedIP;
  std::string MAC;
  bool CanBeAssociated = false;

  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("Name", Name, {.json = "name"});
    v("NetworkName", NetworkName, {.json = "network_name"});
    v("IsHidden", IsHidden, {.json = "is_hidden"});
    v("NetworkID", NetworkID, {.json = "network_id"});
    v("IP", IP, {.json = "ip"});
    v("AssociatedIP", AssociatedIP, {.json = "associated_ip"});
    v("MAC", MAC, {.json = "mac"});
    v("CanBeAssociated", CanBeAssociated, {.json = "can_be_associated"});
  }
};

// The served VM. Written with InstanceJSON / AppendInstanceJSON, which leave out the keys the
// record marks absent ("image", empty "vdisks", and the optional fields that hold nothing).
struct Instance {
  std::string Name;
  uint32_t ID = 0;
  uint32_t QuenlorID = 0;
  std::string UUID;
  uint32_t ResourceGroupID = 0;
  nlohmann::ordered_json ResourceGroup;  // the served group; the empty record when unreadable
  std::string DomainName;
  std::string DomainID;
  uint32_t FlavorID = 0;
  uint32_t Node = 0;
  std::string State;
  std::string Owner;
  std::string VMStatus;
  int64_t VMMemory = 0;
  int64_t VMCPUs = 0;
  int64_t RootDiskInGB = 0;
  int64_t ExtraDisk1InGB = 0;
  int64_t ExtraDisk2InGB = 0;
  int64_t MemoryMB = 0;
  int64_t VCPUs = 0;
  std::string Hostname;
  std::optional<models::Image> Image;
  std::vector<VDisk> VDisks;
  std::optional<std::vector<InstanceInterface>> Networks;
  std::optional<std::vector<PCIDev>> PCIDevs;
  std::optional<std::vector<PltDev>> PLTDevs;
  bool IsStorageOptimized = false;
  std::optional<std::string> ClusterTypeID;
  std::optional<bool> IsLeader;
  std::optional<std::string> SwarmNodeRole;
  std::optional<std::string> AdminUILink;
  std::optional<uint32_t> CDROMImageID;
  std::optional<bool> BootFromCDROM;
  std::string DiskFormat;
  std::string OSDistro;
  std::string OSVersion;
  std::string Architecture;
  bool HasCloudinit = false;
  int64_t MinDiskGB = 0;
  int64_t MinRAMGB = 0;
  std::string VMType;
  std::string StorageOptimizedState;
  std::optional<uint32_t> GeneralStorageProviderID;
  bool FactoryResetEnabled = false;
  CloudInitOpts CloudInit;
};

// The served record as JSON text (keys in the record's order; the memory size under
// "memor=memory_mb").
void AppendInstanceJSON(std::string& out, const Instance& inst);
// The same with the served group given as its JSON text (`inst.ResourceGroup` is not read): a
// list writes each group's record once, not once per VM.
void AppendInstanceJSON(std::string& out, const Instance& inst, std::string_view groupJSON);
std::string InstanceJSON(const Instance& inst);
nlohmann::ordered_json InstanceToOJson(const Instance& inst);

// A VM as a controller sends it (a resource group's list, a creation or device-change answer):
// the controller's own IDs throughout. Optional fields are those a controller may leave out.
struct QuenlorInstance {
  std::string Name;
  uint32_t ID = 0;
  std::string UUID;
  uint32_t ResourceGroupID = 0;
  std::string DomainName;
  std::string DomainID;
  std::optional<uint32_t> FlavorID;
  std::string Node;
  std::string State;
  std::string Owner;
  std::string VMStatus;
  int64_t VMMemory = 0;
  int64_t VMCPUs = 0;
  int64_t RootDiskInGB = 0;
  int64_t ExtraDisk1InGB = 0;
  int64_t ExtraDisk2InGB = 0;
  int64_t MemoryMB = 0;
  int64_t VCPUs = 0;
  std::string Hostname;
  std::optional<uint32_t> ImageID;
  nlohmann::json VDisks;  // not used by the mirror
  std::vector<InstanceInterface> Networks;
  std::vector<QuenlorPciDev> PCIDevs;
  std::vector<QuenlorPltDev> PLTDevs;
  bool IsStorageOptimized = false;
  std::optional<std::string> ClusterTypeID;
  std::optional<bool> IsLeader;
  std::optional<std::string> SwarmNodeRole;
  std::optional<std::string> AdminUILink;
  std::optional<uint32_t> CDROMImageID;
  std::optional<bool> BootFromCDROM;
  std::string DiskFormat;
  std::string OSDistro;
  std::string OSVersion;
  std::string Architecture;
  bool HasCloudinit = false;
  int64_t MinDiskGB = 0;
  int64_t MinRAMGB = 0;
  std::string VMType;
  std::string StorageOptimizedState;
  std::optional<uint32_t> GeneralStorageProviderID;
  bool FactoryResetEnabled = false;
  std::optional<CloudInitOpts> CloudInit;  // filled by the pull from the user-data call

  template <class V>
  void Fields(V& v) {
    v("Name", Name, {.json = "name"});
    v("ID", ID, {.json = "id"});
    v("UUID", UUID, {.json = "uuid"});
    v("ResourceGroupID", ResourceGroupID, {.json = "resource_group_id"});
    v("DomainName", DomainName, {.json = "domain_name"});
    v("DomainID", DomainID, {.json = "domain_id"});
    v("FlavorID", FlavorID, {.json = "flavor_id"});
    v("Node", Node, {.json = "node"});
    v("State", State, {.json = "state"});
    v("Owner", Owner, {.json = "owner"});
    v("VMStatus", VMStatus, {.json = "vm_status"});
    v("VMMemory", VMMemory, {.json = "vm_memory_mb"});
    v("VMCPUs", VMCPUs, {.json = "vm_cpus"});
    v("RootDiskInGB", RootDiskInGB, {.json = "root_disk_gb"});
    v("ExtraDisk1InGB", ExtraDisk1InGB, {.json = "extra_disk_1_gb"});
    v("ExtraDisk2InGB", ExtraDisk2InGB, {.json = "extra_disk_2_gb"});
    v("MemoryMB", MemoryMB, {.json = "memory_mb"});
    v("VCPUs", VCPUs, {.json = "vcpus"});
    v("Hostname", Hostname, {.json = "hostname"});
    v("ImageID", ImageID, {.json = "image_id"});
    v("VDisks", VDisks, {.json = "vdisks"});
    v("Networks", Networks, {.json = "networks"});
    v("PCIDevs", PCIDevs, {.json = "pci_devs"});
    v("PLTDevs", PLTDevs, {.json = "plt_devs"});
    v("IsStorageOptimized", IsStorageOptimized, {.json = "is_storage_optimized"});
    v("ClusterTypeID", ClusterTypeID, {.json = "cluster_type_id"});
    v("IsLeader", IsLeader, {.json = "is_leader"});
    v("SwarmNodeRole", SwarmNodeRole, {.json = "swarm_node_role"});
    v("AdminUILink", AdminUILink, {.json = "admin_ui_link"});
    v("CDROMImageID", CDROMImageID, {.json = "cd_rom_image_id"});
    v("BootFromCDROM", BootFromCDROM, {.json = "boot_from_cd_rom"});
    v("DiskFormat", DiskFormat, {.json = "disk_format"});
    v("OSDistro", OSDistro, {.json = "os_distro"});
    v("OSVersion", OSVersion, {.json = "os_version"});
    v("Architecture", Architecture, {.json = "architecture"});
    v("HasCloudinit", HasCloudinit, {.json = "has_cloudinit"});
    v("MinDiskGB", MinDiskGB, {.json = "min_disk_gb"});
    v("MinRAMGB", MinRAMGB, {.json = "min_ram_gb"});
    v("VMType", VMType, {.json = "vm_type"});
    v("StorageOptimizedState", StorageOptimizedState, {.json = "storage_optimized_state"});
    v("GeneralStorageProviderID", GeneralStorageProviderID, {.json = "general_storage_provider_id"});
    v("FactoryResetEnabled", FactoryResetEnabled, {.json = "factory_reset_enabled"});
    v("CloudInit", CloudInit, {.json = "cloudinit"});
  }
};

// ---- conversions (never fail: a lookup that fails leaves its part empty) ----

// The served record of one VM row, built from the mirror.
Instance initializeInstanceFromDB(app::Context& ctx, const db::Instance& row);

// The JSON array of the VMs of some resource groups (each group's VMs in ID order, the groups
// in the given order), written part by part straight from the rows: a page of VMs at a time,
// with what they show (interfaces and their networks, disks, devices, image) read for the
// whole page and each group's served record read and written out once. So a list of any
// length holds one page in memory, never the list. `ctx` must outlive the writer.
class InstanceListWriter {
 public:
  // strict: a failed read of a group's VMs ends the list with that failure (Failure()); else
  // the group is logged and left out, as a group that cannot be read shows nothing.
  InstanceListWriter(app::Context& ctx, std::vector<uint32_t> groupIDs, bool strict = false);
  ~InstanceListWriter();
  InstanceListWriter(const InstanceListWriter&) = delete;
  InstanceListWriter& operator=(const InstanceListWriter&) = delete;

  // Appends the next part of the array to `out`: false once its closing bracket is written, or
  // when a strict list failed (then `out` holds an unfinished array: the answer must be cut).
  bool Next(std::string& out);
  const utils::Error& Failure() const;
  // The whole array at once (for lists known to be short, and tests).
  static base::Result<std::string> All(app::Context& ctx, std::vector<uint32_t> groupIDs, bool strict = false);

 private:
  struct State;
  std::unique_ptr<State> s_;
};
// The served interface of one interface row.
InstanceInterface initializeInstanceInterfaceFromDB(app::Context& ctx, const db::InstanceInterface& row);
// The same, given the row's network as found among the row's cluster's networks (`ofCluster`)
// and by ID alone (`byID`), either absent. A row handed over (moved) has its texts moved.
InstanceInterface ServeInterface(db::InstanceInterface row, const db::Network* ofCluster, const db::Network* byID);
// The served record's fields that come from the VM's own row (the parts read from other tables
// are left empty). A row handed over (moved) has its texts moved into the record.
Instance ServedFields(db::Instance row);

// Writes one instance alert row ("Instance") through `h`; best effort, nothing is reported.
void CreateInstanceAlarmEntry(db::Handle& h, const std::string& description, const std::string& level,
                              const std::string& title, uint32_t clusterID, uint32_t objectID);

// ---- writers of a controller record into the mirror (the caller decides on locks) ----

// Stores a controller VM record into `row` (new when its ID is 0) for the group `rg`: the row,
// then the device ownership of the record's "pci_devs"/"plt_devs" and its interfaces. Returns
// the written row, or the row write's error (logged as "Failed to update instance on DB").
base::Result<db::Instance> updateInstanceOnDB(app::Context& ctx, db::Instance row, const QuenlorInstance& vm,
                                              const db::ResourceGroup& rg);
// Inserts or updates one interface row of instance `instanceID` from the controller's record.
void updateInstanceInterfaceOnDB(app::Context& ctx, uint32_t clusterID, uint32_t instanceID,
                                 const InstanceInterface& iface);

// ---- replaceable peers ----

// The EC2 lookups of the pull on AWS clusters: InstanceEC2Source() of peer/aws/ec2_views.hpp.

// Stops a VM and waits until the mirror shows it "SHUTOFF" (the shut-off before a cluster
// update runs one per running VM). Replaceable; the default sends the stop action and polls the
// mirror until the configured stop time-out.
using StopAndWaitFunc =
    std::function<utils::Error(app::Context&, uint32_t rgID, uint32_t instanceID, std::string_view role)>;
StopAndWaitFunc& StopInstanceAndWaitShutoff();

// ---- waits on the instance mirror ----

// How the waits for a VM to reach a state in the mirror (a stop, a move's new VM, a deletion)
// spend one pause of the given length. The default sleeps; tests put a shorter one in. The move
// job hands the same pause to the image download wait.
using WaitPause = std::function<void(std::chrono::seconds)>;
WaitPause& MoveWaitPause();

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
  utils::Error ShutOffClusterInstancesForUpdate(uint32_t clusterID);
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
