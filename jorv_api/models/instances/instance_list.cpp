#include "db/accounts/role.hpp"
#include "models/instances/instance_list.hpp"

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
#include "db/instances/instance_list.hpp"
#include "db/resource_groups/network.hpp"
#include "db/resource_groups/pci_dev.hpp"
#include "db/resource_groups/plt_dev.hpp"
#include "db/storage/image.hpp"
#include "db/storage/vdisk.hpp"
#include "models/instances/served_instance.hpp"
#include "models/resource_groups/resource_groups.hpp"
#include "web/web.hpp"

namespace models {

using namespace served_json;

namespace {

// The live rows of R whose `column` (read back by `key`) is one of `ids`, in ID order (see
// db::RowsWhereIn); none when the read fails (a VM whose part cannot be read shows it empty, as
// one that has none), and the failure logged.
template <class R, class Key>
std::vector<R> RowsWhereIn(app::Context& ctx, std::string_view column, const std::set<uint32_t>& ids, Key key) {
  std::vector<R> out;
  if (auto err = db::RowsWhereIn<R>(ctx.DB(), column, ids, key, out)) ctx.Log().Error(err);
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
  auto [rg, err] = groups.GetResourceGroup(rgID, db::AdminRole());
  std::string text;
  json::detail::AppendValue(text, err ? EmptyResourceGroup(ctx) : rg);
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

// Reads a VM row of the list into `vm`, its pieces appended to `text`; values read as the record
// layer reads them into the record's fields (NULL as the empty value).
void ListVM(const sql::Row& r, std::string& text, ListedVM& vm, std::string& scratch) {
  const db::InstanceListColumns& c = db::InstanceColumns();
  // A text goes through one buffer kept for the whole list (the row interface copies its text
  // out), not into a string of its own.
  auto str = [&](size_t i) {
    if (r.IsNull(i)) {
      text.append("\"\"", 2);
      return;
    }
    r.StringInto(i, scratch);
    json::AppendJsonString(text, scratch);
  };
  auto u32 = [&](size_t i) { return r.IsNull(i) ? uint32_t{0} : static_cast<uint32_t>(r.UInt(i)); };
  auto i64 = [&](size_t i) {
    json::detail::AppendValue(text, r.IsNull(i) ? int64_t{0} : static_cast<int64_t>(r.Int(i)));
  };
  auto flag = [&](size_t i) { json::detail::AppendValue(text, !r.IsNull(i) && r.Int(i) != 0); };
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
  auto [rg, err] = NewResourceGroupCtrl(ctx).GetResourceGroup(row.ResourceGroupID, db::AdminRole());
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
  base::Error failure;
};

}  // namespace

namespace {

constexpr size_t kRunGroups = db::kInstanceRunGroups;

// What a read of a run of groups found: its live VMs in list order, and how far in the run it
// got (see db::InstanceRun).
struct RunRead {
  std::vector<ListedVM> rows;
  std::string text;  // the rows' own text
  size_t taken = 0;
  uint32_t lastGroup = 0, last = 0;
};

// Reads up to `limit` VMs of the groups `ids` (ascending), after VM `after` of the first, each
// written as its text while it is fetched (see db::ReadInstanceRun).
base::Error ReadRun(sql::Handle& h, std::span<const uint32_t> ids, uint32_t after, size_t limit, RunRead& out) {
  out = RunRead();
  std::string scratch;
  db::InstanceRun run;
  base::Error e = db::ReadInstanceRun(
      h, ids, after, limit,
      [&] {
        out.rows.clear();
        out.text.clear();
      },
      [&](const sql::Row& row) { ListVM(row, out.text, out.rows.emplace_back(), scratch); }, run);
  if (e) {
    out.rows.clear();
    return e;
  }
  if (run.reordered) {
    std::vector<ListedVM> rows;
    rows.reserve(run.order.size());
    for (uint32_t i : run.order) rows.push_back(out.rows[i]);
    out.rows = std::move(rows);
  }
  out.taken = run.taken;
  out.lastGroup = run.lastGroup, out.last = run.last;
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
  base::Error failure;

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

const base::Error& InstanceListWriter::Failure() const { return s_->failure; }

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


}  // namespace models
