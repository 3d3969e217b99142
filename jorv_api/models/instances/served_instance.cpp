/*
 * Turns database rows of a VM into the served record and writes that record as JSON text.
 * ServedFields fills the part that comes from the VM's own row, and ServeInterface settles the
 * name and visibility of one interface from the row and up to two network lookups. The text is
 * built by appending to one string in a fixed key order: the first key opens the object, and each
 * later key brings its own leading comma. InstanceToOJson parses that same text, so the key order
 * is defined in one place.
 */
#include "models/instances/served_instance.hpp"

#include "db/resource_groups/resource_group.hpp"
#include "models/resource_groups/resource_groups.hpp"

namespace models {

using namespace served_json;

// ---- JSON of the served record ----

void AppendInstanceParts(std::string& out, const std::optional<Image>& image, const std::vector<VDisk>& vdisks,
                         const std::optional<std::vector<InstanceInterface>>& networks,
                         const std::optional<std::vector<PCIDev>>& pcis,
                         const std::optional<std::vector<PltDev>>& plts) {
  KeyIfSet(out, "image", image);
  // An empty disk list drops its key, while the three keys below are written whatever their
  // optionals hold.
  if (!vdisks.empty()) Key(out, "vdisks", VDisksJSON(vdisks));
  Key(out, "networks", networks);
  Key(out, "pci_devs", pcis);
  Key(out, "plt_devs", plts);
}

// Renders the group to text first and hands it to the overload below. This is the only writer here
// that reads i.ResourceGroup.
void AppendInstanceJSON(std::string& out, const Instance& i) {
  std::string group;
  json::detail::AppendValue(group, i.ResourceGroup);
  AppendInstanceJSON(out, i, group);
}

// groupJSON is pasted in as it is, so it must be one complete JSON value; an empty view would
// leave "resource_group":, and break the whole object.
void AppendInstanceJSON(std::string& out, const Instance& i, std::string_view groupJSON) {
  // The name is written by hand because Key starts with a comma, which the first key must not
  // have: name "a" and ID 7 give {"name":"a","id":7.
  out += "{\"name\":";
  json::AppendJsonString(out, i.Name);
  Key(out, "id", i.ID);
  Key(out, "quenlor_id", i.QuenlorID);
  Key(out, "uuid", i.UUID);
  Key(out, "resource_group_id", i.ResourceGroupID);
  out += ",\"resource_group\":";
  out += groupJSON;
  Key(out, "domain_name", i.DomainName);
  Key(out, "domain_id", i.DomainID);
  Key(out, "flavor_id", i.FlavorID);
  Key(out, "node", i.Node);
  Key(out, "state", i.State);
  Key(out, "owner", i.Owner);
  Key(out, "vm_status", i.VMStatus);
  Key(out, "vm_memory_mb", i.VMMemory);
  Key(out, "vm_cpus", i.VMCPUs);
  Key(out, "root_disk_gb", i.RootDiskInGB);
  Key(out, "extra_disk_1_gb", i.ExtraDisk1InGB);
  Key(out, "extra_disk_2_gb", i.ExtraDisk2InGB);
  Key(out, "memor=memory_mb", i.MemoryMB);
  Key(out, "vcpus", i.VCPUs);
  Key(out, "hostname", i.Hostname);
  AppendInstanceParts(out, i.Image, i.VDisks, i.Networks, i.PCIDevs, i.PLTDevs);
  Key(out, "is_storage_optimized", i.IsStorageOptimized);
  // KeyIfSet tests whether a value is present, not what it is: is_leader holding false is still
  // written, and only an unset one loses its key.
  KeyIfSet(out, "cluster_type_id", i.ClusterTypeID);
  KeyIfSet(out, "is_leader", i.IsLeader);
  KeyIfSet(out, "swarm_node_role", i.SwarmNodeRole);
  KeyIfSet(out, "admin_ui_link", i.AdminUILink);
  KeyIfSet(out, "cd_rom_image_id", i.CDROMImageID);
  KeyIfSet(out, "boot_from_cd_rom", i.BootFromCDROM);
  Key(out, "disk_format", i.DiskFormat);
  Key(out, "os_distro", i.OSDistro);
  Key(out, "os_version", i.OSVersion);
  Key(out, "architecture", i.Architecture);
  Key(out, "has_cloudinit", i.HasCloudinit);
  Key(out, "min_disk_gb", i.MinDiskGB);
  Key(out, "min_ram_gb", i.MinRAMGB);
  Key(out, "vm_type", i.VMType);
  Key(out, "storage_optimized_state", i.StorageOptimizedState);
  Key(out, "general_storage_provider_id", i.GeneralStorageProviderID);
  Key(out, "factory_reset_enabled", i.FactoryResetEnabled);
  Key(out, "cloudinit", i.CloudInit);
  out += '}';
}

std::string InstanceJSON(const Instance& inst) {
  std::string out;
  AppendInstanceJSON(out, inst);
  return out;
}

// The parse throws if the text is not valid JSON, and ordered_json keeps the keys in the order
// they were written.
nlohmann::ordered_json InstanceToOJson(const Instance& inst) {
  return nlohmann::ordered_json::parse(InstanceJSON(inst));
}

// ---- conversions ----

const nlohmann::ordered_json& EmptyResourceGroup(app::Context& ctx) {
  // Built once, with the context of the first call; later calls ignore theirs. Initialisation of a
  // local static is thread-safe, and the returned reference stays valid until the program ends.
  static const nlohmann::ordered_json empty = NewResourceGroupCtrl(ctx).GetRGFromDB(false, db::ResourceGroup{});
  return empty;
}

InstanceInterface ServeInterface(db::InstanceInterface row, const db::Network* ofCluster, const db::Network* byID) {
  InstanceInterface out;
  out.ID = row.ID;
  out.NetworkID = row.NetworkID;
  out.CanBeAssociated = row.CanBeAssociated;
  out.NetworkName = row.Name;
  out.IsHidden = true;
  const std::string_view ip = row.IP;
  if (ip.size() >= 5 && ip.starts_with("11.1.")) {
    out.NetworkName = "VNC Network";
  } else if (ip.size() >= 5 && ip.starts_with("12.1.")) {
    out.NetworkName = "Cloud-Init Network";
  } else {
    if (ofCluster) {
      out.NetworkName = ofCluster->Name;
      out.IsHidden = ofCluster->IsHidden;
    }
    // Without an address the name is replaced even when the cluster's network was found, but the
    // hidden flag taken from that network stays.
    if (ip.empty()) out.NetworkName = "Cloud-Init Network";
  }
  // The lookup by ID has the last word on visibility, also for the two address ranges above: a
  // 12.1. interface whose network is not hidden is served as visible.
  if (byID) out.IsHidden = byID->IsHidden;
  out.Name = std::move(row.Name);
  out.IP = std::move(row.IP);
  out.AssociatedIP = std::move(row.AssociatedIP);
  out.MAC = std::move(row.MAC);
  return out;
}

// The row is taken by value: a caller done with it hands it over, and its texts are moved.
Instance ServedFields(db::Instance row) {
  Instance i;
  i.Name = std::move(row.Name);
  i.ID = row.ID;
  i.QuenlorID = row.QuenlorID;
  i.UUID = std::move(row.UUID);
  i.ResourceGroupID = row.ResourceGroupID;
  i.DomainName = std::move(row.DomainName);
  i.DomainID = std::move(row.DomainID);
  i.FlavorID = row.FlavorID;
  i.Node = row.NodeID;
  i.State = std::move(row.State);
  i.Owner = std::move(row.Owner);
  i.VMStatus = std::move(row.VMStatus);
  i.VMMemory = row.VMMemory;
  i.VMCPUs = row.VMCPUs;
  i.RootDiskInGB = row.RootDiskInGB;
  i.ExtraDisk1InGB = row.ExtraDisk1InGB;
  i.ExtraDisk2InGB = row.ExtraDisk2InGB;
  i.MemoryMB = row.MemoryMB;
  i.VCPUs = row.VCPUs;
  i.Hostname = std::move(row.Hostname);
  i.IsStorageOptimized = row.IsStorageOptimized;
  i.CDROMImageID = row.CDROMImageID;
  i.BootFromCDROM = row.BootFromCDROM;
  i.DiskFormat = std::move(row.DiskFormat);
  i.OSDistro = std::move(row.OSDistro);
  i.OSVersion = std::move(row.OSVersion);
  i.Architecture = std::move(row.Architecture);
  i.HasCloudinit = row.HasCloudinit;
  i.MinDiskGB = row.MinDiskGB;
  i.MinRAMGB = row.MinRAMGB;
  i.VMType = std::move(row.VMType);
  i.StorageOptimizedState = std::move(row.StorageOptimizedState);
  i.FactoryResetEnabled = row.FactoryResetEnabled;
  // Filled by position, so the order must follow the members of CloudInitOpts: user data,
  // metadata, reboot flag.
  i.CloudInit = {std::move(row.UserData), std::move(row.MetaData), row.RebootInstance};
  return i;
}

// A failed lookup becomes a null pointer, and ServeInterface then falls back to the row's own name
// and to hidden. The pointers refer to locals of this call, and the row is copied because the
// caller keeps it.
InstanceInterface initializeInstanceInterfaceFromDB(app::Context& ctx, const db::InstanceInterface& row) {
  auto& h = ctx.DB();
  auto [ofCluster, cerr] = db::GetNetworkByClusterIDAndID(h, row.ClusterID, row.NetworkID);
  auto [byID, ierr] = db::GetNetworkByID(h, row.NetworkID);
  return ServeInterface(row, cerr ? nullptr : &ofCluster, ierr ? nullptr : &byID);
}

}  // namespace models
