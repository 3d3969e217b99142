#include "models/instances/instances.hpp"

#include <thread>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <span>

#include "base/pool.hpp"
#include "db/clusters/alert.hpp"
#include "db/storage/flavor.hpp"
#include "db/storage/image.hpp"
#include "db/resource_groups/network.hpp"
#include "db/clusters/node.hpp"
#include "db/resource_groups/pci_dev.hpp"
#include "db/resource_groups/plt_dev.hpp"
#include "db/storage/vdisk.hpp"
#include "models/instances/instance_pull.hpp"
#include "models/instances/instance_serving.hpp"
#include "models/clusters/nodes.hpp"
#include "models/resource_groups/resource_groups.hpp"
#include "json/jsonfields.hpp"
#include "web/web.hpp"

namespace models {

// ---- replaceable peers ----

WaitPause& MoveWaitPause() {
  static WaitPause p = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
  return p;
}

InstanceEC2Factory& InstanceEC2Source() {
  static InstanceEC2Factory f = [](app::Context&, const std::string&, uint32_t) -> base::Result<InstanceEC2> {
    return {{}, base::Error("no AWS client is available")};
  };
  return f;
}

// ---- JSON of the served record ----

namespace {

// The keys are plain ASCII words, written as they are (not escaped): `,"key":` at once.
template <size_t N>
void KeyName(std::string& out, const char (&key)[N]) {
  char k[N + 3];
  k[0] = ',', k[1] = '"';
  std::memcpy(k + 2, key, N - 1);
  k[N + 1] = '"', k[N + 2] = ':';
  out.append(k, sizeof k);
}

template <size_t N, class T>
void Key(std::string& out, const char (&key)[N], const T& v) {
  KeyName(out, key);
  jsonfields::detail::AppendValue(out, v);
}

template <size_t N, class T>
void KeyIfSet(std::string& out, const char (&key)[N], const std::optional<T>& v) {
  if (v) Key(out, key, *v);
}

}  // namespace

namespace {

// The keys of a served VM that come from the rows of other tables, in their place after
// "hostname".
void AppendInstanceParts(std::string& out, const std::optional<Image>& image, const std::vector<VDisk>& vdisks,
                         const std::optional<std::vector<InstanceInterface>>& networks,
                         const std::optional<std::vector<PCIDev>>& pcis,
                         const std::optional<std::vector<PltDev>>& plts) {
  KeyIfSet(out, "image", image);
  if (!vdisks.empty()) Key(out, "vdisks", VDisksJSON(vdisks));
  Key(out, "networks", networks);
  Key(out, "pci_devs", pcis);
  Key(out, "plt_devs", plts);
}

}  // namespace

void AppendInstanceJSON(std::string& out, const Instance& i) {
  std::string group;
  jsonfields::detail::AppendValue(group, i.ResourceGroup);
  AppendInstanceJSON(out, i, group);
}

void AppendInstanceJSON(std::string& out, const Instance& i, std::string_view groupJSON) {
  out += "{\"name\":";
  utils::AppendJsonString(out, i.Name);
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

nlohmann::ordered_json InstanceToOJson(const Instance& inst) {
  return nlohmann::ordered_json::parse(InstanceJSON(inst));
}

// ---- conversions ----

namespace {

// The served group with every field empty, for a VM whose group cannot be served.
const nlohmann::ordered_json& EmptyResourceGroup(app::Context& ctx) {
  static const nlohmann::ordered_json empty = NewResourceGroupCtrl(ctx).GetRGFromDB(false, db::ResourceGroup{});
  return empty;
}

}  // namespace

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
    if (ip.empty()) out.NetworkName = "Cloud-Init Network";
  }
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
  i.CloudInit = {std::move(row.UserData), std::move(row.MetaData), row.RebootInstance};
  return i;
}

InstanceInterface initializeInstanceInterfaceFromDB(app::Context& ctx, const db::InstanceInterface& row) {
  auto& h = ctx.DB();
  auto [ofCluster, cerr] = db::GetNetworkByClusterIDAndID(h, row.ClusterID, row.NetworkID);
  auto [byID, ierr] = db::GetNetworkByID(h, row.NetworkID);
  return ServeInterface(row, cerr ? nullptr : &ofCluster, ierr ? nullptr : &byID);
}

namespace {

// The live rows of R whose key column lies in [lo, hi], read through the primary key: rows
// stored one after another are read as they lie, where a read through another index looks each
// one up by its ID. `span` is the first and last ID of those rows (the deleted included), found
// from an index beforehand; the database reads the rows between them.
template <class R>
sql::Error RowsInSpan(sql::Handle& h, std::string_view column, std::pair<uint64_t, uint64_t> span, uint64_t lo,
                      uint64_t hi, std::vector<R>& out) {
  const auto& m = sql::detail::Meta<R>();
  const std::string q = "SELECT " + m.stmts.select_list + " FROM `" + m.schema.name +
                        "` FORCE INDEX (PRIMARY) WHERE `id` BETWEEN ? AND ? AND `" + std::string(column) +
                        "` BETWEEN ? AND ? AND `deleted_at` IS NULL";
  const sql::Value args[] = {span.first, span.second, lo, hi};
  out.clear();
  sql::Error e = h.Query(q, args, [&](const sql::Row& row) {
    out.emplace_back();
    sql::detail::ReadAll(row, out.back());
  });
  if (e) out.clear();
  return e;
}

// The index of R's `column`, when it has one: its entries hold the row IDs too.
template <class R>
const std::string* IndexOf(std::string_view column) {
  for (const auto& c : sql::SchemaOf<R>().columns)
    if (c.name == column) return c.index && !c.index_name.empty() && !c.primary ? &c.index_name : nullptr;
  return nullptr;
}

// The live rows of R whose `column` (read back by `key`) is one of `ids`, in ID order; none when
// the read fails (a VM whose part cannot be read shows it empty, as one that has none). IDs
// that lie close together (a page of VMs mostly does) are read as their range and the rows of
// other IDs dropped: a range costs the database far less than a long IN list. A range over an
// indexed column is first looked up in the index alone (the first and last row ID and the
// count): nothing more is read when it holds no row, and rows whose IDs lie close together are
// read through the primary key (see RowsInSpan).
template <class R, class Key>
std::vector<R> RowsWhereIn(app::Context& ctx, std::string_view column, const std::set<uint32_t>& ids, Key key) {
  std::vector<R> out;
  if (ids.empty()) return out;
  const uint64_t lo = *ids.begin(), hi = *ids.rbegin();
  const bool range = hi - lo < 2 * ids.size();
  bool read = false;
  if (const std::string* index = range ? IndexOf<R>(column) : nullptr) {
    const std::string q = "SELECT MIN(`id`), MAX(`id`), COUNT(*) FROM `" + sql::SchemaOf<R>().name +
                          "` FORCE INDEX (`" + *index + "`) WHERE `" + std::string(column) + "` BETWEEN ? AND ?";
    const sql::Value args[] = {lo, hi};
    bool none = false;
    std::pair<uint64_t, uint64_t> span;
    uint64_t count = 0;
    if (!ctx.DB().Query(q, args, [&](const sql::Row& row) {
          none = row.IsNull(0);
          if (!none) span = {row.UInt(0), row.UInt(1)}, count = row.UInt(2);
        })) {
      if (none) return out;
      if (span.second - span.first < 2 * count) read = !RowsInSpan(ctx.DB(), column, span, lo, hi, out);
    }
  }
  if (!read) {
    std::vector<sql::Value> args;
    std::string where = "`" + std::string(column) + "`";
    if (range) {
      where += " BETWEEN ? AND ?";
      args = {lo, hi};
    } else {
      where += " IN (" + sql::Placeholders(ids.size()) + ")";
      args.assign(ids.begin(), ids.end());
    }
    // Sorted here: an ORDER BY would have the database weigh reading the whole table in ID order.
    if (auto err = sql::Find(ctx.DB(), out, where, "", std::span<const sql::Value>(args))) {
      ctx.Log().Error(db::ErrorStruct::ErrNotFound(err, sql::SchemaOf<R>().name));
      out.clear();
    }
  }
  if (range) std::erase_if(out, [&](const R& r) { return !ids.contains(key(r)); });
  std::sort(out.begin(), out.end(), [](const R& a, const R& b) { return a.ID < b.ID; });
  return out;
}

// What the VMs of a list share, read once per list: their images and networks, their groups'
// served records (as JSON text) and their clusters' storage providers.
struct SharedParts {
  std::map<uint32_t, std::optional<db::Image>> images;
  std::map<uint32_t, std::optional<db::Network>> networks;
  std::map<uint32_t, std::string> groups;
  std::map<uint32_t, std::optional<uint32_t>> providers;
  ResourceGroupCtrl::ClusterParts clusters;
};

const std::string& GroupJSON(app::Context& ctx, SharedParts& shared, uint32_t rgID) {
  auto it = shared.groups.find(rgID);
  if (it != shared.groups.end()) return it->second;
  auto groups = NewResourceGroupCtrl(ctx);
  groups.ShareClusterParts(&shared.clusters);
  auto [rg, err] = groups.GetResourceGroup(rgID, "admin");
  std::string text;
  jsonfields::detail::AppendValue(text, err ? EmptyResourceGroup(ctx) : rg);
  return shared.groups.emplace(rgID, std::move(text)).first->second;
}

// The rows of the tables a page of VMs shows, read for the whole page at once (one read per
// table, not per VM), by VM row ID.
struct PageParts {
  std::map<uint32_t, std::vector<db::VDisk>> disks;
  std::map<uint32_t, std::vector<db::PciDev>> pcis;
  std::map<uint32_t, std::vector<db::PltDev>> plts;
  std::map<uint32_t, std::vector<db::InstanceInterface>> nics;
};

// `page`: VM rows (db::Instance or ListedVM) with ID, ClusterID and ImageID.
template <class VM>
PageParts ReadPageParts(app::Context& ctx, std::span<const VM> page) {
  PageParts p;
  std::set<uint32_t> vmIDs;
  for (const auto& r : page) vmIDs.insert(r.ID);
  for (auto& d : RowsWhereIn<db::VDisk>(ctx, "instance_id", vmIDs,
                                        [](const db::VDisk& r) { return r.InstanceID.value_or(0); }))
    p.disks[d.InstanceID.value_or(0)].push_back(std::move(d));
  for (auto& d : RowsWhereIn<db::PciDev>(ctx, "vm", vmIDs, [](const db::PciDev& r) { return r.VM.value_or(0); }))
    p.pcis[d.VM.value_or(0)].push_back(std::move(d));
  for (auto& d : RowsWhereIn<db::PltDev>(ctx, "vm", vmIDs, [](const db::PltDev& r) { return r.VM.value_or(0); }))
    p.plts[d.VM.value_or(0)].push_back(std::move(d));
  for (auto& n : RowsWhereIn<db::InstanceInterface>(ctx, "instance_id", vmIDs,
                                                    [](const db::InstanceInterface& r) { return r.InstanceID; }))
    p.nics[n.InstanceID].push_back(std::move(n));
  return p;
}

// The shared rows the VMs of a page point to, taken from SharedParts while its owner's lock is
// held, so that the page is laid out without the lock: the maps of SharedParts grow while other
// pages are read, and their nodes stay where they are.
struct PageRefs {
  std::map<uint32_t, const db::Image*> images;      // null: no such image
  std::map<uint32_t, const db::Network*> networks;  // null: no such network
  std::map<uint32_t, std::optional<uint32_t>> providers;
  std::map<uint32_t, const std::string*> groups;  // served JSON, for a list
};

// Reads into `shared` the images, networks and storage providers of the page that it lacks
// (each only once per list), and looks up those of the page.
template <class VM>
PageRefs ShareRefs(app::Context& ctx, std::span<const VM> page, const PageParts& parts, SharedParts& shared) {
  std::set<uint32_t> newImages, newNets, clusters;
  for (const auto& r : page) {
    if (r.ImageID && !shared.images.contains(*r.ImageID)) newImages.insert(*r.ImageID);
    clusters.insert(r.ClusterID);
  }
  for (const auto& [vm, nics] : parts.nics) {
    for (const auto& n : nics)
      if (!shared.networks.contains(n.NetworkID)) newNets.insert(n.NetworkID);
  }
  for (uint32_t id : newImages) shared.images[id] = std::nullopt;
  for (auto& img : RowsWhereIn<db::Image>(ctx, "id", newImages, [](const db::Image& r) { return r.ID; }))
    shared.images[img.ID] = std::move(img);
  for (uint32_t id : newNets) shared.networks[id] = std::nullopt;
  for (auto& n : RowsWhereIn<db::Network>(ctx, "id", newNets, [](const db::Network& r) { return r.ID; }))
    shared.networks[n.ID] = std::move(n);
  PageRefs refs;
  for (uint32_t id : clusters) {
    auto provider = shared.providers.find(id);
    if (provider == shared.providers.end()) {
      auto [cl, err] = db::GetCluster(ctx.DB(), id);
      provider = shared.providers.emplace(id, err ? std::nullopt : cl.GeneralStorageProviderID).first;
    }
    refs.providers.emplace(id, provider->second);
  }
  for (const auto& r : page) {
    if (!r.ImageID) continue;
    const auto& img = shared.images.at(*r.ImageID);
    refs.images.emplace(*r.ImageID, img ? &*img : nullptr);
  }
  for (const auto& [vm, nics] : parts.nics) {
    for (const auto& n : nics) {
      const auto& net = shared.networks.at(n.NetworkID);
      refs.networks.emplace(n.NetworkID, net ? &*net : nullptr);
    }
  }
  return refs;
}

// What a served VM shows of the rows of other tables.
struct VMParts {
  std::optional<Image> image;
  std::vector<VDisk> vdisks;
  std::optional<std::vector<InstanceInterface>> networks;
  std::optional<std::vector<PCIDev>> pcis;
  std::optional<std::vector<PltDev>> plts;
};

// The parts of one VM of a page (db::Instance or ListedVM); its interfaces' texts are moved out
// of `parts`.
template <class VM>
VMParts TakeParts(const VM& row, PageParts& parts, const PageRefs& refs) {
  VMParts p;
  if (row.ImageID) {
    // The image only when it is of the VM's own cluster.
    const db::Image* img = refs.images.at(*row.ImageID);
    if (img && img->ClusterID == row.ClusterID) {
      models::Image served;
      initializeImageFromDB(served, *img);
      p.image = std::move(served);
    }
  }
  if (auto d = parts.disks.find(row.ID); d != parts.disks.end()) p.vdisks = serializeVDisks(d->second);
  if (auto d = parts.pcis.find(row.ID); d != parts.pcis.end()) p.pcis = SerializePciDevs(d->second);
  if (auto d = parts.plts.find(row.ID); d != parts.plts.end()) p.plts = SerializePltDevs(d->second);
  if (auto n = parts.nics.find(row.ID); n != parts.nics.end()) {
    std::vector<InstanceInterface> served;
    served.reserve(n->second.size());
    for (auto& f : n->second) {
      const db::Network* byID = refs.networks.at(f.NetworkID);
      const db::Network* ofCluster = byID && byID->ClusterID == f.ClusterID ? byID : nullptr;
      served.push_back(ServeInterface(std::move(f), ofCluster, byID));
    }
    p.networks = std::move(served);
  }
  return p;
}

// Builds the served record of each row of a page from its parts and hands each to `each` in turn.
// The rows' texts, and their interfaces', are moved into the records (only their numbers are
// read after).
template <class F>
void ServePage(std::span<db::Instance> page, PageParts& parts, const PageRefs& refs, F&& each) {
  for (auto& row : page) {
    Instance i = ServedFields(std::move(row));
    VMParts p = TakeParts(row, parts, refs);
    i.Image = std::move(p.image);
    i.VDisks = std::move(p.vdisks);
    i.Networks = std::move(p.networks);
    i.PCIDevs = std::move(p.pcis);
    i.PLTDevs = std::move(p.plts);
    i.GeneralStorageProviderID = refs.providers.at(row.ClusterID);
    each(i, row);
  }
}

// A VM of a list as it was read: the numbers the list needs, and its own fields written as JSON
// text straight from the fetched row (no record is made of it), in four pieces around what the
// list adds: [at[0], at[1]) up to "resource_group_id", then its group; [at[1], at[2]) up to
// "hostname", then its parts; [at[2], at[3]) up to "storage_optimized_state", then its
// cluster's storage provider; [at[3], at[4]) the rest and the closing brace. The bytes are
// those AppendInstanceJSON writes for the VM.
struct ListedVM {
  uint32_t ID = 0, ResourceGroupID = 0, ClusterID = 0;
  std::optional<uint32_t> ImageID;
  uint32_t text = 0;  // which of the page's texts holds the pieces
  std::array<uint32_t, 5> at{};
};

// The positions of the VM table's columns in its select list (the base model's four first).
struct VMColumns {
  size_t name, cluster, quenlor, uuid, group, image, domainName, domainID, flavor, node, state, owner, vmStatus,
      vmMemory, vmCPUs, rootDisk, extra1, extra2, memoryMB, vcpus, hostname, storageOptimized, cdrom, bootCDROM,
      diskFormat, osDistro, osVersion, architecture, hasCloudinit, minDisk, minRAM, vmType, storageState,
      factoryReset, userData, metaData, reboot;
};

// The field names of a record, in the order of its Fields().
struct FieldNames {
  std::vector<std::string> names;
  template <class T>
  void operator()(const char* field, T&, sql::Opt = {}) {
    names.emplace_back(field);
  }
};

const VMColumns& Columns() {
  static const VMColumns c = [] {
    FieldNames v;
    db::Instance probe;
    probe.Fields(v);
    auto at = [&](std::string_view field) {
      const size_t i = std::find(v.names.begin(), v.names.end(), field) - v.names.begin();
      if (i == v.names.size()) std::abort();  // a field this writer names is gone
      return i + 4;
    };
    return VMColumns{at("Name"), at("ClusterID"), at("QuenlorID"), at("UUID"), at("ResourceGroupID"),
                     at("ImageID"), at("DomainName"), at("DomainID"), at("FlavorID"), at("NodeID"),
                     at("State"), at("Owner"), at("VMStatus"), at("VMMemory"), at("VMCPUs"),
                     at("RootDiskInGB"), at("ExtraDisk1InGB"), at("ExtraDisk2InGB"), at("MemoryMB"),
                     at("VCPUs"), at("Hostname"), at("IsStorageOptimized"), at("CDROMImageID"),
                     at("BootFromCDROM"), at("DiskFormat"), at("OSDistro"), at("OSVersion"),
                     at("Architecture"), at("HasCloudinit"), at("MinDiskGB"), at("MinRAMGB"), at("VMType"),
                     at("StorageOptimizedState"), at("FactoryResetEnabled"), at("UserData"), at("MetaData"),
                     at("RebootInstance")};
  }();
  return c;
}

// Reads a VM row of the list into `vm`, its pieces appended to `text`; values read as the record
// layer reads them into the record's fields (NULL as the empty value).
void ListVM(const sql::Row& r, std::string& text, ListedVM& vm, std::string& scratch) {
  const VMColumns& c = Columns();
  // A text goes through one buffer kept for the whole list (the row interface copies its text
  // out), not into a string of its own.
  auto str = [&](size_t i) {
    if (r.IsNull(i)) {
      text.append("\"\"", 2);
      return;
    }
    r.StringInto(i, scratch);
    utils::AppendJsonString(text, scratch);
  };
  auto u32 = [&](size_t i) { return r.IsNull(i) ? uint32_t{0} : static_cast<uint32_t>(r.UInt(i)); };
  auto i64 = [&](size_t i) {
    jsonfields::detail::AppendValue(text, r.IsNull(i) ? int64_t{0} : static_cast<int64_t>(r.Int(i)));
  };
  auto flag = [&](size_t i) { jsonfields::detail::AppendValue(text, !r.IsNull(i) && r.Int(i) != 0); };
  vm.ID = u32(0);
  vm.ResourceGroupID = u32(c.group);
  vm.ClusterID = u32(c.cluster);
  vm.ImageID.reset();
  if (!r.IsNull(c.image)) vm.ImageID = static_cast<uint32_t>(r.UInt(c.image));
  vm.at[0] = static_cast<uint32_t>(text.size());
  text += "{\"name\":";
  str(c.name);
  Key(text, "id", vm.ID);
  Key(text, "quenlor_id", u32(c.quenlor));
  KeyName(text, "uuid"), str(c.uuid);
  Key(text, "resource_group_id", vm.ResourceGroupID);
  vm.at[1] = static_cast<uint32_t>(text.size());
  KeyName(text, "domain_name"), str(c.domainName);
  KeyName(text, "domain_id"), str(c.domainID);
  Key(text, "flavor_id", u32(c.flavor));
  Key(text, "node", u32(c.node));
  KeyName(text, "state"), str(c.state);
  KeyName(text, "owner"), str(c.owner);
  KeyName(text, "vm_status"), str(c.vmStatus);
  KeyName(text, "vm_memory_mb"), i64(c.vmMemory);
  KeyName(text, "vm_cpus"), i64(c.vmCPUs);
  KeyName(text, "root_disk_gb"), i64(c.rootDisk);
  KeyName(text, "extra_disk_1_gb"), i64(c.extra1);
  KeyName(text, "extra_disk_2_gb"), i64(c.extra2);
  KeyName(text, "memor=memory_mb"), i64(c.memoryMB);
  KeyName(text, "vcpus"), i64(c.vcpus);
  KeyName(text, "hostname"), str(c.hostname);
  vm.at[2] = static_cast<uint32_t>(text.size());
  KeyName(text, "is_storage_optimized"), flag(c.storageOptimized);
  if (!r.IsNull(c.cdrom)) Key(text, "cd_rom_image_id", static_cast<uint32_t>(r.UInt(c.cdrom)));
  if (!r.IsNull(c.bootCDROM)) KeyName(text, "boot_from_cd_rom"), flag(c.bootCDROM);
  KeyName(text, "disk_format"), str(c.diskFormat);
  KeyName(text, "os_distro"), str(c.osDistro);
  KeyName(text, "os_version"), str(c.osVersion);
  KeyName(text, "architecture"), str(c.architecture);
  KeyName(text, "has_cloudinit"), flag(c.hasCloudinit);
  KeyName(text, "min_disk_gb"), i64(c.minDisk);
  KeyName(text, "min_ram_gb"), i64(c.minRAM);
  KeyName(text, "vm_type"), str(c.vmType);
  KeyName(text, "storage_optimized_state"), str(c.storageState);
  vm.at[3] = static_cast<uint32_t>(text.size());
  KeyName(text, "factory_reset_enabled"), flag(c.factoryReset);
  text += ",\"cloudinit\":{\"userdata\":";
  str(c.userData);
  KeyName(text, "metadata"), str(c.metaData);
  KeyName(text, "reboot_instance"), flag(c.reboot);
  text += "}}";
  vm.at[4] = static_cast<uint32_t>(text.size());
}

// VMs read per page of the list.
constexpr size_t kPageVMs = 1000;
// The text handed out per call of the list writer: the VMs whose text first reaches the size of
// the server's parts of a streamed answer, so that each is sent as it is, not copied into a
// larger part. A streamed list makes its next part only once its socket has drained, so a
// reader that stalls holds the pages laid out ahead and this much, not more.
constexpr size_t kSliceBytes = web::kStreamPart;
// Pages read and laid out ahead of the one being written, on the pool, in parallel: per list,
// and for all lists at once, so that tens of lists at once stay within a few hundred MiB (a
// laid-out page of 1,000 VMs is a few MB of text, and its rows as much again while it is read). A list that finds no room reads its next
// page itself when it needs it.
constexpr size_t kAheadPerList = 4;
constexpr size_t kAheadTotal = 6;
std::atomic<size_t> pagesAhead{0};
// About the bytes of one VM's JSON (a little more), from the last page laid out by any list: the
// text of a page is reserved whole, so that it is neither copied as it grows nor left with
// twice the room it needs.
std::atomic<size_t> perVM{2048};

// The buffers of written slices, kept for the slices of later pages and lists: a slice is
// written into room some earlier slice held, not into fresh memory, whose pages the system
// would have to fault in again after each list (the server hands freed memory back once a
// large answer has gone). Each list in flight holds a few pages of slices; more than these
// are freed.
class SliceBuffers {
 public:
  std::string Take(size_t room) {
    std::string s;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!kept_.empty()) {
        s = std::move(kept_.back());
        kept_.pop_back();
      }
    }
    s.clear();
    s.reserve(room);
    return s;
  }
  void Give(std::string& s) {
    if (s.capacity() < kSliceBytes || s.capacity() > 2 * kSliceBytes) return;
    std::lock_guard<std::mutex> l(mu_);
    if (kept_.size() < kKept) kept_.push_back(std::move(s));
  }

 private:
  static constexpr size_t kKept = 256;
  std::mutex mu_;
  std::vector<std::string> kept_;
};

SliceBuffers& Buffers() {
  static SliceBuffers b;
  return b;
}

bool TakeAheadRoom() {
  if (pagesAhead.fetch_add(1) < kAheadTotal) return true;
  pagesAhead.fetch_sub(1);
  return false;
}

}  // namespace

Instance initializeInstanceFromDB(app::Context& ctx, const db::Instance& row) {
  SharedParts shared;
  db::Instance copy = row;
  const std::span<db::Instance> page(&copy, 1);
  PageParts parts = ReadPageParts(ctx, std::span<const db::Instance>(page));
  const PageRefs refs = ShareRefs(ctx, std::span<const db::Instance>(page), parts, shared);
  Instance out;
  ServePage(page, parts, refs, [&](Instance& i, const db::Instance&) { out = std::move(i); });
  auto [rg, err] = NewResourceGroupCtrl(ctx).GetResourceGroup(row.ResourceGroupID, "admin");
  out.ResourceGroup = err ? EmptyResourceGroup(ctx) : std::move(rg);
  return out;
}

// Groups whose rows are read together, ahead of the pages that need them.
constexpr size_t kPrefetchGroups = 100;

namespace {

// One page of a list, laid out: its slices of about kSliceBytes, each VM's JSON after a ',' (each
// slice is freed once written), and the failure of a strict list. No slice: the list has ended.
struct LaidPage {
  std::vector<std::string> slices;
  utils::Error failure;
};

}  // namespace

namespace {

// Groups read by one statement at most; the lists of IDs are padded to a power of two (the
// last ID repeated), so that few statement texts are prepared.
constexpr size_t kRunGroups = 64;

// What a read of a run of groups found: its live VMs in list order, and how far in the run it
// got: `taken` VMs of the run, the deleted ones counted, the last of which is `last` of group
// `lastGroup`. A run that holds more than its limit goes on after that VM.
struct RunRead {
  std::vector<ListedVM> rows;
  std::string text;  // the rows' own text
  size_t taken = 0;
  uint32_t lastGroup = 0, last = 0;
};

// Reads up to `limit` VMs of the groups `ids` (ascending), after VM `after` of the first, in
// group order and each group's in ID order. The group index's order (group, ID) is the list's,
// so the database goes through it and stops at the limit, sorting nothing; the index is named,
// as a run that holds a good part of the table would otherwise be read through another one and
// sorted whole. The run's VM IDs are first taken from the index alone (the deleted among them);
// when they lie close together, the rows are then read through the primary key as they lie
// (far cheaper than looking each one up from the group index), else from the group index.
sql::Error ReadRun(sql::Handle& h, std::span<const uint32_t> ids, uint32_t after, size_t limit, RunRead& out) {
  // texts[k] holds 2^(k-1) group IDs after the first; their ends are the live rows' read and
  // the index's.
  static const std::array<std::string, 8> texts = [] {
    std::array<std::string, 8> t;
    for (size_t k = 0; k < t.size(); ++k) {
      t[k] = "` FORCE INDEX (`idx_instances_resource_group_id`) WHERE ((`resource_group_id` = ? AND `id` > ?)";
      if (k) t[k] += " OR `resource_group_id` IN (" + sql::Placeholders(size_t{1} << (k - 1)) + ")";
      t[k] += ")";
    }
    return t;
  }();
  const auto& m = sql::detail::Meta<db::Instance>();
  static const std::string kRows = "SELECT " + m.stmts.select_list + " FROM `" + m.schema.name,
                           kIndex = "SELECT `id`, `resource_group_id` FROM `" + m.schema.name,
                           kSpan = kRows + "` FORCE INDEX (PRIMARY) WHERE `id` BETWEEN ? AND ? AND `deleted_at` IS NULL",
                           kOrder = " ORDER BY `resource_group_id`, `id` LIMIT ?";
  const size_t rest = ids.size() - 1;
  size_t k = 0, width = 0;
  if (rest)
    for (k = 1, width = 1; width < rest; width <<= 1) ++k;
  static_assert(size_t{1} << 6 >= kRunGroups - 1);
  std::vector<sql::Value> args{ids[0], after};
  for (size_t i = 1; i <= width; ++i) args.emplace_back(ids[std::min(i, rest)]);
  args.emplace_back(static_cast<uint64_t>(limit));
  out = RunRead();
  std::string scratch;
  auto read = [&](const std::string& q, std::span<const sql::Value> a) {
    out.rows.clear();
    out.text.clear();
    return h.Query(q, a, [&](const sql::Row& row) { ListVM(row, out.text, out.rows.emplace_back(), scratch); });
  };

  std::vector<std::pair<uint32_t, uint32_t>> index;  // (ID, group) in list order
  index.reserve(limit);
  sql::Error e = h.Query(kIndex + texts[k] + kOrder, args, [&](const sql::Row& row) {
    index.emplace_back(static_cast<uint32_t>(row.UInt(0)), static_cast<uint32_t>(row.UInt(1)));
  });
  if (!e) {
    if (index.empty()) return e;
    uint32_t lo = index[0].first, hi = lo;
    for (const auto& [id, g] : index) lo = std::min(lo, id), hi = std::max(hi, id);
    if (hi - lo < 2 * index.size()) {
      const sql::Value span[] = {lo, hi};
      e = read(kSpan, span);
      if (!e) {
        // Into list order; the rows of other groups between them, and the deleted, left out.
        std::vector<uint32_t> at(hi - lo + 1, UINT32_MAX);
        for (size_t i = 0; i < out.rows.size(); ++i) at[out.rows[i].ID - lo] = static_cast<uint32_t>(i);
        std::vector<ListedVM> rows;
        rows.reserve(out.rows.size());
        for (const auto& [id, g] : index)
          if (at[id - lo] != UINT32_MAX && out.rows[at[id - lo]].ResourceGroupID == g)
            rows.push_back(out.rows[at[id - lo]]);
        out.rows = std::move(rows);
        out.taken = index.size();
        out.lastGroup = index.back().second, out.last = index.back().first;
        return e;
      }
      out.rows.clear();
    }
  }
  e = read(kRows + texts[k] + " AND `deleted_at` IS NULL" + kOrder, args);
  if (e) {
    out.rows.clear();
    return e;
  }
  out.taken = out.rows.size();
  if (!out.rows.empty()) out.lastGroup = out.rows.back().ResourceGroupID, out.last = out.rows.back().ID;
  return e;
}

}  // namespace

// The threads that read lists ahead. Shared by every list, so that their memory (each thread's
// allocator arena) is reused from list to list; a list whose read ahead cannot be queued reads
// its next page when it needs it.
base::ThreadPool& ReadAheadPool() {
  static base::ThreadPool pool({.threads = 4, .max_threads = 64, .max_queue = 0});
  return pool;
}

// A list is a chain of pages, each starting after the last VM of the one before: a page, once
// its VM rows are read, starts the next one on the pool (while room is left) before it reads
// its parts and lays itself out, so several pages are read and laid out at once while the
// oldest is written.
struct InstanceListWriter::State {
  State(app::Context& c, std::vector<uint32_t> g, bool s) : ctx(c), groups(std::move(g)), strict(s) {}
  ~State() {
    // The pages still being read use this state.
    std::unique_lock<std::mutex> l(mu);
    stopping = true;
    while (!ahead.empty()) {
      Ahead a = std::move(ahead.front());
      ahead.pop_front();
      l.unlock();
      a.page.wait();
      pagesAhead.fetch_sub(1);
      l.lock();
    }
  }

  struct Ahead {
    std::future<LaidPage> page;
    size_t group;
    uint32_t after;
  };

  app::Context& ctx;
  std::vector<uint32_t> groups;
  bool strict;

  std::mutex mu;  // guards the chain: what follows up to `shared`
  std::deque<Ahead> ahead;  // pages read ahead, in list order, each holding room of pagesAhead
  // The start of the next page when none of the pages ahead has started it (no room was left).
  bool pending = false;
  size_t pendingGroup = 0;
  uint32_t pendingAfter = 0;
  bool stopping = false;

  std::mutex sharedMu;  // guards `shared` and `prefetched`
  SharedParts shared;
  size_t prefetched = 0;  // the groups before this one have their records read

  // The page being written, and how many of its slices are.
  LaidPage current;
  size_t slices = 0;
  bool opened = false, closed = false, any = false;
  utils::Error failure;

  // The page that starts at (group, after) is next: read ahead when there is room, else left
  // for the writer to read. `mu` held.
  void Follow(size_t group, uint32_t after) {
    pending = false;
    if (stopping || group >= groups.size()) return;
    if (ahead.size() < kAheadPerList && TakeAheadRoom()) {
      auto task = std::make_shared<std::packaged_task<LaidPage()>>([this, group, after] { return Page(group, after); });
      ahead.push_back({task->get_future(), group, after});
      if (ReadAheadPool().TryPost([task] { (*task)(); })) return;
      ahead.pop_back();
      pagesAhead.fetch_sub(1);
    }
    pending = true, pendingGroup = group, pendingAfter = after;
  }

  // Reads the page that starts after VM `after` of group `group`: a page of VMs taken from the
  // groups in turn (small groups share one page, and its reads). Groups that follow each other
  // in ascending ID order are read by one statement (see ReadRun); a run that cannot be read is
  // read again group by group, so that a group that cannot be read is the only one left out.
  LaidPage Page(size_t group, uint32_t after) {
    LaidPage out;
    std::vector<ListedVM> rows;
    std::vector<std::string> texts;  // the VMs' own text, one per read
    size_t run = kRunGroups;
    while (group < groups.size() && rows.size() < kPageVMs) {
      const size_t room = kPageVMs - rows.size();
      size_t end = group + 1;
      while (end < groups.size() && end - group < run && groups[end] > groups[end - 1]) ++end;
      const std::span<const uint32_t> ids(groups.data() + group, end - group);
      RunRead got;
      if (auto err = ReadRun(ctx.DB(), ids, after, room, got)) {
        if (ids.size() > 1) {
          run = 1;
          continue;
        }
        auto failure = db::ErrorStruct::ErrNotFound(err, "instances");
        ctx.Log().Error(failure);
        if (strict) {
          out.failure = failure.WithStatus(500);
          std::lock_guard<std::mutex> l(mu);
          pending = false;  // the list ends with this failure
          return out;
        }
        got = RunRead();
      }
      if (got.taken < room) {
        group = end;
        after = 0;
      } else {
        // The page ends in the run's group of its last VM.
        group += std::lower_bound(ids.begin(), ids.end(), got.lastGroup) - ids.begin();
        after = got.last;
      }
      for (auto& r : got.rows) r.text = static_cast<uint32_t>(texts.size());
      texts.push_back(std::move(got.text));
      if (rows.empty())
        rows = std::move(got.rows);
      else
        rows.insert(rows.end(), got.rows.begin(), got.rows.end());
    }
    {
      std::lock_guard<std::mutex> l(mu);
      Follow(group, after);
    }
    if (rows.empty()) return out;
    PageParts parts = ReadPageParts(ctx, std::span<const ListedVM>(rows));
    PageRefs refs;
    {
      std::lock_guard<std::mutex> l(sharedMu);
      // The groups of this page have their records read in bulk.
      const size_t last = std::min(group, groups.size() - 1);
      while (prefetched <= last) {
        const size_t end = std::min(prefetched + kPrefetchGroups, groups.size());
        auto ctrl = NewResourceGroupCtrl(ctx);
        ctrl.ShareClusterParts(&shared.clusters);
        ctrl.PrefetchGroups(std::vector<uint32_t>(groups.begin() + prefetched, groups.begin() + end));
        prefetched = end;
      }
      refs = ShareRefs(ctx, std::span<const ListedVM>(rows), parts, shared);
      for (const auto& r : rows) {
        if (!refs.groups.contains(r.ResourceGroupID))
          refs.groups.emplace(r.ResourceGroupID, &GroupJSON(ctx, shared, r.ResourceGroupID));
      }
    }
    const size_t vm = perVM.load(std::memory_order_relaxed);
    // A slice ends with the VM whose text reaches kSliceBytes: room for two more VMs than that
    // keeps it from growing by a copy.
    const size_t room = kSliceBytes + 2 * vm;
    out.slices.reserve(rows.size() * vm / kSliceBytes + 1);
    size_t bytes = 0;
    for (const ListedVM& vm : rows) {
      if (out.slices.empty() || out.slices.back().size() >= kSliceBytes) {
        out.slices.push_back(Buffers().Take(room));
      }
      std::string& text = out.slices.back();
      const std::string& own = texts[vm.text];
      auto piece = [&](size_t k) { text.append(own, vm.at[k], vm.at[k + 1] - vm.at[k]); };
      text += ',';
      piece(0);
      text += ",\"resource_group\":";
      text += *refs.groups.at(vm.ResourceGroupID);
      piece(1);
      const VMParts p = TakeParts(vm, parts, refs);
      AppendInstanceParts(text, p.image, p.vdisks, p.networks, p.pcis, p.plts);
      piece(2);
      Key(text, "general_storage_provider_id", refs.providers.at(vm.ClusterID));
      piece(3);
    }
    for (const auto& t : out.slices) bytes += t.size();
    perVM.store(bytes / rows.size() + 64, std::memory_order_relaxed);
    return out;
  }

  // The next page of the list: the oldest read ahead, or read here.
  LaidPage NextPage() {
    std::unique_lock<std::mutex> l(mu);
    if (!opened) {
      opened = true;
      pending = true, pendingGroup = 0, pendingAfter = 0;
    }
    if (!ahead.empty()) {
      Ahead a = std::move(ahead.front());
      ahead.pop_front();
      l.unlock();
      LaidPage page;
      bool read = false;
      try {
        page = a.page.get();
        read = true;
      } catch (const std::future_error&) {
        // The pool dropped it (it is shutting down).
      }
      pagesAhead.fetch_sub(1);
      l.lock();
      // The room it held goes to the page the chain could not start.
      if (pending) Follow(pendingGroup, pendingAfter);
      l.unlock();
      return read ? std::move(page) : Page(a.group, a.after);
    }
    if (!pending) return {};
    pending = false;
    const size_t group = pendingGroup;
    const uint32_t after = pendingAfter;
    l.unlock();
    return Page(group, after);
  }
};

InstanceListWriter::InstanceListWriter(app::Context& ctx, std::vector<uint32_t> groupIDs, bool strict)
    : s_(std::make_unique<State>(ctx, std::move(groupIDs), strict)) {}

InstanceListWriter::~InstanceListWriter() = default;

const utils::Error& InstanceListWriter::Failure() const { return s_->failure; }

bool InstanceListWriter::Next(std::string& out) {
  State& s = *s_;
  if (s.closed || s.failure) return false;
  if (s.slices >= s.current.slices.size()) {
    s.current = s.NextPage();
    s.slices = 0;
    if (s.current.failure) {
      s.failure = s.current.failure;
      return false;
    }
    if (s.current.slices.empty()) {
      if (!s.any) out += '[';
      out += ']';
      s.closed = true;
      return false;
    }
  }
  std::string& part = s.current.slices[s.slices++];
  if (!s.any) {
    part[0] = '[';  // in place of the first VM's ','
    s.any = true;
  }
  // Handed over whole when the caller's part is empty (the room it held is kept for a later
  // slice), else copied.
  if (out.empty())
    out.swap(part);
  else
    out += part;
  Buffers().Give(part);
  part = std::string();
  if (s.slices == s.current.slices.size()) s.current = LaidPage();
  return true;
}

base::Result<std::string> InstanceListWriter::All(app::Context& ctx, std::vector<uint32_t> groupIDs, bool strict) {
  InstanceListWriter w(ctx, std::move(groupIDs), strict);
  std::string out;
  while (w.Next(out)) {
  }
  if (w.Failure()) return {{}, w.Failure()};
  return {std::move(out), {}};
}

void CreateInstanceAlarmEntry(db::Handle& h, const std::string& description, const std::string& level,
                              const std::string& title, uint32_t clusterID, uint32_t objectID) {
  db::Alert a;
  a.Description = description;
  a.Level = level;
  a.Title = title;
  a.ObjectType = "Instance";
  a.ClusterID = clusterID;
  a.ObjectID = std::to_string(objectID);
  (void)a.Create(h);
}

base::Result<base::Empty> CheckInstanceAccess(app::Context& ctx, std::string_view role, uint32_t rgID, int64_t code) {
  if (NewResourceGroupCtrl(ctx).HasPermissionAtRG(role, rgID)) return {};
  ctx.Log().Error("Not allowed to access RG.");
  return {{},
          utils::NewError(code, "You are not allowed to access the Resource Group and its resources.").WithStatus(403)};
}

// ---- writers of a controller record ----

namespace {

// A cluster's rows of one family by controller ID: the last one the server returns, as the
// one-row read finds it.
template <class R, class K>
utils::Error LoadIDs(db::Handle& h, uint32_t clusterID, std::unordered_map<K, uint32_t>& out) {
  auto [rows, err] = db::FindByCluster<R>(h, clusterID);
  if (err) return err;
  for (const auto& r : rows) out[r.*db::ControllerIDMember<R>()] = r.ID;
  return {};
}

template <class K>
std::optional<uint32_t> Known(const std::unordered_map<K, uint32_t>& ids, const K& key) {
  auto it = ids.find(key);
  if (it == ids.end()) return std::nullopt;
  return it->second;
}

template <class Row>
std::optional<uint32_t> IDOf(const base::Result<Row>& r) {
  if (r.err) return std::nullopt;
  return r.value.ID;
}

}  // namespace

utils::Error InstanceRefs::Load() {
  for (auto* m : {&images_, &flavors_, &networks_}) m->clear();
  nodes_.clear();
  if (auto e = LoadIDs<db::Image>(h_, clusterID_, images_)) return e;
  if (auto e = LoadIDs<db::Flavor>(h_, clusterID_, flavors_)) return e;
  if (auto e = LoadIDs<db::Network>(h_, clusterID_, networks_)) return e;
  if (auto e = LoadIDs<db::Node>(h_, clusterID_, nodes_)) return e;
  loaded_ = true;
  return {};
}

std::optional<uint32_t> InstanceRefs::Image(uint32_t quenlorID) {
  if (loaded_) return Known(images_, quenlorID);
  return IDOf(db::GetImageByQuenlorIDAndClusterID(h_, quenlorID, clusterID_));
}
std::optional<uint32_t> InstanceRefs::Flavor(uint32_t quenlorID) {
  if (loaded_) return Known(flavors_, quenlorID);
  return IDOf(db::GetFlavorByClusterIDAndQuenlorID(h_, clusterID_, quenlorID));
}
std::optional<uint32_t> InstanceRefs::Node(const std::string& quenlorID) {
  if (loaded_) return Known(nodes_, quenlorID);
  return IDOf(db::GetNodeByQuenlorIDAndClusterID(h_, quenlorID, clusterID_));
}
std::optional<uint32_t> InstanceRefs::Network(uint32_t quenlorID) {
  if (loaded_) return Known(networks_, quenlorID);
  return IDOf(db::GetNetworkByClusterIDAndQuenlorID(h_, clusterID_, quenlorID));
}

void FillInstanceRow(app::Context& ctx, db::Instance& row, const QuenlorInstance& vm, const db::ResourceGroup& rg,
                     bool known) {
  InstanceRefs refs(ctx.DB(), rg.ClusterID);
  FillInstanceRow(refs, row, vm, rg, known);
}

void FillInstanceRow(InstanceRefs& refs, db::Instance& row, const QuenlorInstance& vm, const db::ResourceGroup& rg,
                     bool known) {
  const uint32_t clusterID = rg.ClusterID;
  // A field the controller left out keeps its stored value.
  if (vm.BootFromCDROM) row.BootFromCDROM = vm.BootFromCDROM;
  if (vm.CDROMImageID) {
    if (auto id = refs.Image(*vm.CDROMImageID)) row.CDROMImageID = id;
  } else if (known) {
    row.CDROMImageID.reset();
  }
  if (vm.ClusterTypeID) row.ClusterTypeID = *vm.ClusterTypeID;
  row.ClusterID = clusterID;
  row.ResourceGroupID = rg.ID;
  row.RootDiskInGB = vm.RootDiskInGB;
  row.DomainID = vm.DomainID;
  row.DomainName = vm.DomainName;
  row.ExtraDisk1InGB = vm.ExtraDisk1InGB;
  row.ExtraDisk2InGB = vm.ExtraDisk2InGB;
  if (vm.FlavorID) {
    if (auto id = refs.Flavor(*vm.FlavorID)) row.FlavorID = *id;
  }
  row.Hostname = vm.Hostname;
  if (vm.IsLeader) row.IsLeader = *vm.IsLeader;
  if (vm.SwarmNodeRole) row.SwarmNodeRole = *vm.SwarmNodeRole;
  if (vm.AdminUILink) row.AdminUILink = *vm.AdminUILink;
  row.IsStorageOptimized = vm.IsStorageOptimized;
  row.FactoryResetEnabled = vm.FactoryResetEnabled;
  row.Name = vm.Name;
  if (auto id = refs.Node(vm.Node)) row.NodeID = *id;
  row.Owner = vm.Owner;
  row.MemoryMB = vm.MemoryMB;
  row.State = vm.State;
  row.VCPUs = vm.VCPUs;
  row.VMCPUs = vm.VMCPUs;
  row.UUID = vm.UUID;
  row.VMMemory = vm.VMMemory;
  row.QuenlorID = vm.ID;
  row.VMStatus = vm.VMStatus;
  row.StorageOptimizedState = vm.StorageOptimizedState;
  row.DiskFormat = vm.DiskFormat;
  row.OSDistro = vm.OSDistro;
  row.OSVersion = vm.OSVersion;
  row.Architecture = vm.Architecture;
  row.HasCloudinit = vm.HasCloudinit;
  row.MinDiskGB = vm.MinDiskGB;
  row.MinRAMGB = vm.MinRAMGB;
  row.VMType = vm.VMType;
  row.ImageID.reset();
  if (vm.ImageID) row.ImageID = refs.Image(*vm.ImageID);
  if (vm.CloudInit) {
    row.UserData = vm.CloudInit->Userdata;
    row.MetaData = vm.CloudInit->Metadata;
    row.RebootInstance = vm.CloudInit->RebootInstance;
  }
}

template <class D>
void InstanceDeviceRows::Rows<D>::Add(D d) {
  const size_t i = rows.size();
  if (d.ResourceGroupID) byGroup[{*d.ResourceGroupID, d.QuenlorID}] = i;
  if (d.VM) byVM[*d.VM].push_back(i);
  rows.push_back(std::move(d));
}

base::Result<InstanceDeviceRows> InstanceDeviceRows::ForCluster(db::Handle& h, uint32_t clusterID) {
  InstanceDeviceRows out;
  auto [pci, perr] = db::GetPCIDevsByClusterID(h, clusterID);
  if (perr) return {{}, perr};
  auto [plt, lerr] = db::GetPLTDevsByClusterID(h, clusterID);
  if (lerr) return {{}, lerr};
  for (auto& d : pci) out.pci_.Add(std::move(d));
  for (auto& d : plt) out.plt_.Add(std::move(d));
  return {std::move(out), {}};
}

InstanceDeviceRows InstanceDeviceRows::ForVM(db::Handle& h, const db::Instance& row, const QuenlorInstance& vm) {
  // The group's devices only when the record names some; the VM's own always (to free them).
  // A failed read leaves its devices as they are.
  InstanceDeviceRows out;
  auto add = [](auto& set, auto&& list) {
    for (auto& d : list) {
      bool seen = false;
      for (const auto& r : set.rows) seen = seen || r.ID == d.ID;
      if (!seen) set.Add(std::move(d));
    }
  };
  if (!vm.PCIDevs.empty()) add(out.pci_, db::GetPCIDevsByRGID(h, row.ResourceGroupID).value);
  add(out.pci_, db::GetPCIDevsByInstance(h, row.ID).value);
  if (!vm.PLTDevs.empty()) add(out.plt_, db::GetPLTDevsByRGID(h, row.ResourceGroupID).value);
  add(out.plt_, db::GetPLTDevsByInstance(h, row.ID).value);
  return out;
}

namespace {

template <class D, class Listed>
void StoreMarks(app::Context& ctx, InstanceDeviceRows::Rows<D>& devs, const db::Instance& row,
                const std::vector<Listed>& listed, std::string_view what) {
  auto& h = ctx.DB();
  auto mark = [&](size_t i, std::optional<uint32_t> vm) {
    D& dev = devs.rows[i];
    if (dev.VM == vm) return;
    const std::optional<uint32_t> was = dev.VM;
    dev.VM = vm;
    if (auto uerr = db::updateFields(h, dev, what, {"VM"})) {
      ctx.Log().Error(uerr);
      dev.VM = was;
    } else if (vm) {
      devs.byVM[*vm].push_back(i);
    }
  };
  std::set<uint32_t> kept;
  for (const auto& d : listed) {
    auto it = devs.byGroup.find({row.ResourceGroupID, d.ID});
    if (it == devs.byGroup.end()) continue;
    mark(it->second, row.ID);
    kept.insert(devs.rows[it->second].ID);
  }
  auto held = devs.byVM.find(row.ID);
  if (held == devs.byVM.end()) return;
  std::set<size_t> idx(held->second.begin(), held->second.end());
  held->second.clear();
  for (size_t i : idx) {
    if (devs.rows[i].VM != row.ID) continue;  // given to another VM since
    if (!kept.count(devs.rows[i].ID)) mark(i, std::nullopt);
    if (devs.rows[i].VM == row.ID) held->second.push_back(i);
  }
}

}  // namespace

void InstanceDeviceRows::Store(app::Context& ctx, const db::Instance& row, const QuenlorInstance& vm) {
  // Only the owner column is written, so a device pull rewriting the same rows loses nothing.
  StoreMarks(ctx, pci_, row, vm.PCIDevs, "pci dev");
  StoreMarks(ctx, plt_, row, vm.PLTDevs, "plt dev");
}

void StoreInstanceDevices(app::Context& ctx, const db::Instance& row, const QuenlorInstance& vm) {
  InstanceDeviceRows::ForVM(ctx.DB(), row, vm).Store(ctx, row, vm);
}

namespace {

// The interface row follows the controller's record; a network that is not mirrored keeps the
// row's (0 for a new row).
void FillInterfaceRow(db::InstanceInterface& row, const InstanceInterface& f, uint32_t networkID) {
  row.Name = f.Name;
  row.IP = f.IP;
  row.AssociatedIP = f.AssociatedIP;
  row.MAC = f.MAC;
  row.CanBeAssociated = f.CanBeAssociated;
  if (networkID != 0) row.NetworkID = networkID;
}

db::InstanceInterface NewInterfaceRow(uint32_t clusterID, uint32_t instanceID, const InstanceInterface& f,
                                      uint32_t networkID) {
  db::InstanceInterface n;
  n.InstanceID = instanceID;
  n.ClusterID = clusterID;
  n.QuenlorID = f.ID;
  FillInterfaceRow(n, f, networkID);
  return n;
}

}  // namespace

void StoreInterfaces(app::Context& ctx, InstanceRefs& refs, uint32_t clusterID, uint32_t instanceID,
                     const std::vector<InstanceInterface>& ifaces, std::vector<db::InstanceInterface>& stored) {
  auto& h = ctx.DB();
  std::set<uint32_t> listed;
  for (const auto& f : ifaces) {
    listed.insert(f.ID);
    const uint32_t networkID = refs.Network(f.NetworkID).value_or(0);
    // The last row with the interface's ID, as the one-row read finds it.
    auto it = std::find_if(stored.rbegin(), stored.rend(), [&](const auto& r) { return r.QuenlorID == f.ID; });
    if (it == stored.rend()) {
      ctx.Log().Info("New instance interface DB entry.");
      stored.push_back(NewInterfaceRow(clusterID, instanceID, f, networkID));
      continue;
    }
    db::InstanceInterface& row = *it;
    if (row.ID == 0) {  // listed twice: the new row takes the later record
      FillInterfaceRow(row, f, networkID);
      continue;
    }
    // Unchanged rows are not written.
    const db::InstanceInterface before = row;
    FillInterfaceRow(row, f, networkID);
    if (auto uerr = db::WriteChangedColumns(h, before, row, "instance interface")) {
      ctx.Log().Error(uerr);
      row = before;
    }
  }
  // Interfaces the controller no longer reports go with it.
  std::erase_if(stored, [&](db::InstanceInterface& r) {
    if (r.ID == 0 || listed.count(r.QuenlorID)) return false;
    if (auto derr = r.Delete(h)) {
      ctx.Log().Error(derr);
      return false;
    }
    return true;
  });
}

void StoreInstanceInterfaces(app::Context& ctx, uint32_t clusterID, uint32_t instanceID,
                             const std::vector<InstanceInterface>& ifaces) {
  auto& h = ctx.DB();
  auto [stored, err] = db::GetInstanceInterfacesByInstance(h, instanceID);
  if (err) {
    // Not taken for no rows: no duplicate is made, and no row removed.
    ctx.Log().Error(err);
    return;
  }
  InstanceRefs refs(h, clusterID);
  StoreInterfaces(ctx, refs, clusterID, instanceID, ifaces, stored);
  std::vector<db::InstanceInterface> fresh;
  for (auto& r : stored)
    if (r.ID == 0) fresh.push_back(std::move(r));
  for (const auto& e : db::CreateInstanceInterfaces(h, fresh)) ctx.Log().Error(e);
}

base::Result<db::Instance> updateInstanceOnDB(app::Context& ctx, db::Instance row, const QuenlorInstance& vm,
                                              const db::ResourceGroup& rg) {
  auto& h = ctx.DB();
  const db::Instance before = row;
  FillInstanceRow(ctx, row, vm, rg, false);
  utils::Error err;
  if (row.ID == 0) {
    err = row.Create(h);
  } else {
    err = db::WriteChangedColumns(h, before, row, "instance");
  }
  if (err) {
    ctx.Log().Error("Failed to update instance on DB");
    return {{}, err};
  }
  StoreInstanceDevices(ctx, row, vm);
  StoreInstanceInterfaces(ctx, rg.ClusterID, row.ID, vm.Networks);
  return {std::move(row), {}};
}

void updateInstanceInterfaceOnDB(app::Context& ctx, uint32_t clusterID, uint32_t instanceID,
                                 const InstanceInterface& f) {
  auto& h = ctx.DB();
  uint32_t networkID = 0;
  if (auto [net, err] = db::GetNetworkByClusterIDAndQuenlorID(h, clusterID, f.NetworkID); !err) networkID = net.ID;
  auto [row, err] = db::GetInstanceInterfaceByInstanceIDAndQuenlorID(h, instanceID, f.ID);
  if (err && db::ReadFailed(err)) {
    ctx.Log().Error(err);
    return;
  }
  if (err) {
    ctx.Log().Info("Failed to get instance interface by instance id ", instanceID, " and Network ID", f.ID, " ",
                   err.Text());
    ctx.Log().Info("New instance interface DB entry.");
    db::InstanceInterface n = NewInterfaceRow(clusterID, instanceID, f, networkID);
    if (auto cerr = n.Create(h)) ctx.Log().Error(cerr);
    return;
  }
  // The row follows the controller; unchanged rows are not written.
  const db::InstanceInterface before = row;
  FillInterfaceRow(row, f, networkID);
  if (auto uerr = db::WriteChangedColumns(h, before, row, "instance interface")) ctx.Log().Error(uerr);
}

}  // namespace models

namespace models {

void InstallInstanceServing() {
  SetInstanceServer([](app::Context& ctx, const db::Instance& row) {
    return InstanceToOJson(initializeInstanceFromDB(ctx, row));
  });
  // The device marks stay as the platform-device subsystem writes them (by the answer's device
  // list); the answer becomes the served instance.
  PltInstanceStore() = [marks = PltInstanceStore()](app::Context& ctx, const db::Instance& row, const std::string& body,
                                                    const db::ResourceGroup& rg) -> base::Result<nlohmann::ordered_json> {
    auto [marked, err] = marks(ctx, row, body, rg);
    if (err) return {{}, err};
    auto [now, rerr] = db::GetInstanceByID(ctx.DB(), row.ID);
    return {InstanceToOJson(initializeInstanceFromDB(ctx, rerr ? row : now)), {}};
  };
}

}  // namespace models
