// The writes of the instance mirror: the controller's VM record, how it fills a row, and how its
// devices and interfaces are stored. The pull, creation and the device operations share them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/context.hpp"
#include "base/error.hpp"
#include "db/db.hpp"
#include "db/instances/instance.hpp"
#include "db/instances/instance_interface.hpp"
#include "db/resource_groups/pci_dev.hpp"
#include "db/resource_groups/plt_dev.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "models/instances/served_instance.hpp"
#include "models/resource_groups/pci_devs.hpp"
#include "models/resource_groups/plt_devs.hpp"

namespace models {

// A VM as a controller sends it (a resource group's list, a creation or device-change answer):
// the controller's own IDs throughout. Optional fields are those a controller may leave out.
// Its "vdisks" are not read (the mirror takes a VM's disks from the disk pull): a record that
// holds no JSON tree is decoded straight from the parsed text, which most of a pull's decoding
// spent building and freeing the tree.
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

// ---- writers of a controller record into the mirror (the caller decides on locks) ----

// Stores a controller VM record into `row` (new when its ID is 0) for the group `rg`: the row,
// then the device ownership of the record's "pci_devs"/"plt_devs" and its interfaces. Returns
// the written row, or the row write's error (logged as "Failed to update instance on DB").
base::Result<db::Instance> updateInstanceOnDB(app::Context& ctx, db::Instance row, const QuenlorInstance& vm,
                                              const db::ResourceGroup& rg);
// Inserts or updates one interface row of instance `instanceID` from the controller's record.
void updateInstanceInterfaceOnDB(app::Context& ctx, uint32_t clusterID, uint32_t instanceID,
                                 const InstanceInterface& iface);

// The local IDs of the rows that a controller VM record names (its images, flavor and node, the
// networks of its interfaces), found by the controller's IDs within the VM's cluster: one read
// per look-up, or, after Load(), in the cluster's rows read once (a pull asks thousands of times).
class InstanceRefs {
 public:
  InstanceRefs(db::Handle& h, uint32_t clusterID) : h_(h), clusterID_(clusterID) {}
  base::Error Load();
  std::optional<uint32_t> Image(uint32_t quenlorID);
  std::optional<uint32_t> Flavor(uint32_t quenlorID);
  std::optional<uint32_t> Node(const std::string& quenlorID);
  std::optional<uint32_t> Network(uint32_t quenlorID);

 private:
  db::Handle& h_;
  uint32_t clusterID_;
  bool loaded_ = false;
  std::unordered_map<uint32_t, uint32_t> images_, flavors_, networks_;
  std::unordered_map<std::string, uint32_t> nodes_;
};

// Copies the controller's record into the row for group `rg` (local IDs looked up by the
// group's cluster). Fields the controller left out keep their stored values; `known` says the
// row is an existing VM the pull follows (its CD-ROM image is then cleared when none is sent).
void FillInstanceRow(InstanceRefs& refs, db::Instance& row, const QuenlorInstance& vm, const db::ResourceGroup& rg,
                     bool known);
void FillInstanceRow(app::Context& ctx, db::Instance& row, const QuenlorInstance& vm, const db::ResourceGroup& rg,
                     bool known);
// True when FillInstanceRow would change the row (found without copying it).
bool FillChangesInstanceRow(InstanceRefs& refs, const db::Instance& row, const QuenlorInstance& vm,
                            const db::ResourceGroup& rg, bool known);

// The PCI and platform device rows whose owner marks VM records are written to: those one VM
// record can name (ForVM), or a whole cluster's (ForCluster). Kept as written.
class InstanceDeviceRows {
 public:
  static base::Result<InstanceDeviceRows> ForCluster(db::Handle& h, uint32_t clusterID);
  static InstanceDeviceRows ForVM(db::Handle& h, const db::Instance& row, const QuenlorInstance& vm);
  // Marks the record's devices (found in the row's group) as the row's and frees the row's other
  // devices. Only the owner column is written, and only where it changes.
  void Store(app::Context& ctx, const db::Instance& row, const QuenlorInstance& vm);

  template <class D>
  struct Rows {
    std::vector<D> rows;
    std::map<std::pair<uint32_t, uint32_t>, size_t> byGroup;      // (group, controller ID): the last
    std::unordered_map<uint32_t, std::vector<size_t>> byVM;  // may hold rows since given to another
    void Add(D d);
  };

 private:
  Rows<db::PciDev> pci_;
  Rows<db::PltDev> plt_;
};

// Stores every interface of the record against `stored`, the VM's live interface rows (kept as
// written): a changed row gets its changed columns, rows the record lacks are removed, and new
// ones are added to `stored` with ID 0 for the caller to insert.
void StoreInterfaces(app::Context& ctx, InstanceRefs& refs, uint32_t clusterID, uint32_t instanceID,
                     const std::vector<InstanceInterface>& ifaces, std::vector<db::InstanceInterface>& stored);

// The same for one VM, reading its rows: devices and interfaces.
void StoreInstanceDevices(app::Context& ctx, const db::Instance& row, const QuenlorInstance& vm);
void StoreInstanceInterfaces(app::Context& ctx, uint32_t clusterID, uint32_t instanceID,
                             const std::vector<InstanceInterface>& ifaces);

}  // namespace models
