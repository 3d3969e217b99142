/*
 * Brings the stored instances, device owner marks and interface rows in line with the controller's
 * VM records. For a single VM, updateInstanceOnDB writes the instance row first, because devices
 * and interfaces refer to its ID, and looks up references with one-row reads. For a whole cluster,
 * InstanceRefs::Load and InstanceDeviceRows::ForCluster read the rows once, and the matching then
 * runs in memory. In both cases rows that already agree with the record are not written.
 */
#include "models/instances/instance_writes.hpp"

#include <algorithm>
#include <set>

#include "db/clusters/node.hpp"
#include "db/resource_groups/network.hpp"
#include "db/storage/flavor.hpp"
#include "db/storage/image.hpp"

namespace models {

namespace {

// A cluster's rows of one family by controller ID: the last one the server returns, as the
// one-row read finds it.
template <class R, class K>
base::Error LoadIDs(db::Handle& h, uint32_t clusterID, std::unordered_map<K, uint32_t>& out) {
  auto [rows, err] = db::FindByCluster<R>(h, clusterID);
  if (err) return err;
  // Assignment lets a later row replace an earlier one: rows with IDs 3 and 8, both with
  // controller ID 51 and returned in that order, leave 51 mapped to 8.
  for (const auto& r : rows) out[r.*db::ControllerIDMember<R>()] = r.ID;
  return {};
}

// An unknown key gives no value rather than 0, so callers can tell "not mirrored" from an ID and
// decide whether to keep what is stored.
template <class K>
std::optional<uint32_t> Known(const std::unordered_map<K, uint32_t>& ids, const K& key) {
  auto it = ids.find(key);
  if (it == ids.end()) return std::nullopt;
  return it->second;
}

// A failed read and a missing row look the same here: both give no value.
template <class Row>
std::optional<uint32_t> IDOf(const base::Result<Row>& r) {
  if (r.err) return std::nullopt;
  return r.value.ID;
}

}  // namespace

base::Error InstanceRefs::Load() {
  for (auto* m : {&images_, &flavors_, &networks_}) m->clear();
  nodes_.clear();
  if (auto e = LoadIDs<db::Image>(h_, clusterID_, images_)) return e;
  if (auto e = LoadIDs<db::Flavor>(h_, clusterID_, flavors_)) return e;
  if (auto e = LoadIDs<db::Network>(h_, clusterID_, networks_)) return e;
  if (auto e = LoadIDs<db::Node>(h_, clusterID_, nodes_)) return e;
  // Set only after all four reads succeed. If the first Load fails, the lookups below go on using
  // one-row reads instead of taking half-filled maps for the truth.
  loaded_ = true;
  return {};
}

// After Load this and the three lookups below answer from the maps alone, so a row created later
// is unknown until the next Load.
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

// For a single VM: the references are not loaded, so each one the record names costs its own read.
// Use the overload taking InstanceRefs when filling many rows.
void FillInstanceRow(app::Context& ctx, db::Instance& row, const QuenlorInstance& vm, const db::ResourceGroup& rg,
                     bool known) {
  InstanceRefs refs(ctx.DB(), rg.ClusterID);
  FillInstanceRow(refs, row, vm, rg, known);
}

namespace {

// Hands each field of the row that the controller's record sets to `set(field, value)`, with the
// value it takes, in turn (see FillInstanceRow): one list of what the record fills, for the fill
// and for the check that finds nothing to fill.
template <class Row, class Set>
void EachFilledField(InstanceRefs& refs, Row& row, const QuenlorInstance& vm, const db::ResourceGroup& rg, bool known,
                     Set&& set) {
  const uint32_t clusterID = rg.ClusterID;
  // A field the controller left out keeps its stored value.
  if (vm.BootFromCDROM) set(row.BootFromCDROM, vm.BootFromCDROM);
  // Three outcomes for a row that holds image 4. A named and mirrored image replaces it; a named
  // image that is not mirrored leaves 4; no named image clears it when known is true and leaves 4
  // otherwise.
  if (vm.CDROMImageID) {
    if (auto id = refs.Image(*vm.CDROMImageID)) set(row.CDROMImageID, id);
  } else if (known) {
    set(row.CDROMImageID, std::optional<uint32_t>());
  }
  if (vm.ClusterTypeID) set(row.ClusterTypeID, *vm.ClusterTypeID);
  set(row.ClusterID, clusterID);
  set(row.ResourceGroupID, rg.ID);
  set(row.RootDiskInGB, vm.RootDiskInGB);
  set(row.DomainID, vm.DomainID);
  set(row.DomainName, vm.DomainName);
  set(row.ExtraDisk1InGB, vm.ExtraDisk1InGB);
  set(row.ExtraDisk2InGB, vm.ExtraDisk2InGB);
  // A flavor that is not mirrored leaves the stored one, and the node below is treated alike.
  // ImageID differs: it is set in every case, and becomes empty when the image is absent from the
  // record or not mirrored.
  if (vm.FlavorID) {
    if (auto id = refs.Flavor(*vm.FlavorID)) set(row.FlavorID, *id);
  }
  set(row.Hostname, vm.Hostname);
  if (vm.IsLeader) set(row.IsLeader, *vm.IsLeader);
  if (vm.SwarmNodeRole) set(row.SwarmNodeRole, *vm.SwarmNodeRole);
  if (vm.AdminUILink) set(row.AdminUILink, *vm.AdminUILink);
  set(row.IsStorageOptimized, vm.IsStorageOptimized);
  set(row.FactoryResetEnabled, vm.FactoryResetEnabled);
  set(row.Name, vm.Name);
  if (auto id = refs.Node(vm.Node)) set(row.NodeID, *id);
  set(row.Owner, vm.Owner);
  set(row.MemoryMB, vm.MemoryMB);
  set(row.State, vm.State);
  set(row.VCPUs, vm.VCPUs);
  set(row.VMCPUs, vm.VMCPUs);
  set(row.UUID, vm.UUID);
  set(row.VMMemory, vm.VMMemory);
  set(row.QuenlorID, vm.ID);
  set(row.VMStatus, vm.VMStatus);
  set(row.StorageOptimizedState, vm.StorageOptimizedState);
  set(row.DiskFormat, vm.DiskFormat);
  set(row.OSDistro, vm.OSDistro);
  set(row.OSVersion, vm.OSVersion);
  set(row.Architecture, vm.Architecture);
  set(row.HasCloudinit, vm.HasCloudinit);
  set(row.MinDiskGB, vm.MinDiskGB);
  set(row.MinRAMGB, vm.MinRAMGB);
  set(row.VMType, vm.VMType);
  set(row.ImageID, vm.ImageID ? refs.Image(*vm.ImageID) : std::optional<uint32_t>());
  // A record without cloud-init data leaves these columns alone, so values stored by an earlier
  // edit or pull are not wiped.
  if (vm.CloudInit) {
    set(row.UserData, vm.CloudInit->Userdata);
    set(row.MetaData, vm.CloudInit->Metadata);
    set(row.RebootInstance, vm.CloudInit->RebootInstance);
  }
}

}  // namespace

void FillInstanceRow(InstanceRefs& refs, db::Instance& row, const QuenlorInstance& vm, const db::ResourceGroup& rg,
                     bool known) {
  EachFilledField(refs, row, vm, rg, known, [](auto& field, const auto& value) { field = value; });
}

// Runs the same field list as the fill but only compares, so the row is neither copied nor
// changed. The answer holds for a later fill only if that fill gets the same known flag and
// references.
bool FillChangesInstanceRow(InstanceRefs& refs, const db::Instance& row, const QuenlorInstance& vm,
                            const db::ResourceGroup& rg, bool known) {
  bool changes = false;
  EachFilledField(refs, row, vm, rg, known, [&](const auto& field, const auto& value) {
    if (!(field == value)) changes = true;
  });
  return changes;
}

// Both indexes hold positions in rows, not pointers, because push_back may move the elements.
// Positions stay valid as long as rows are only appended. The first device added, in group 3 with
// controller ID 1 and owner 9, gives byGroup[{3,1}] = 0 and byVM[9] = [0]. A device without a
// group cannot be found through byGroup.
template <class D>
void InstanceDeviceRows::Rows<D>::Add(D d) {
  const size_t i = rows.size();
  if (d.ResourceGroupID) byGroup[{*d.ResourceGroupID, d.QuenlorID}] = i;
  if (d.VM) byVM[*d.VM].push_back(i);
  rows.push_back(std::move(d));
}

// Either read failing fails the whole call, so a caller cannot mistake a partial set for the
// cluster's devices.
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
  // A device in the VM's group that the VM already holds is in both lists. Adding it twice would
  // give two copies whose owners could drift apart, so the second is skipped by row ID.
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

// Works in two passes: first the listed devices are marked as the VM's, then those it holds but
// the record no longer lists are freed. If VM 5 holds device 2 and the record lists only device 1,
// device 1 gets owner 5 and device 2 gets none.
template <class D, class Listed>
void StoreMarks(app::Context& ctx, InstanceDeviceRows::Rows<D>& devs, const db::Instance& row,
                const std::vector<Listed>& listed, std::string_view what) {
  auto& h = ctx.DB();
  auto mark = [&](size_t i, std::optional<uint32_t> vm) {
    D& dev = devs.rows[i];
    // An owner that is already right causes no statement, which keeps an unchanged pull free of
    // writes.
    if (dev.VM == vm) return;
    const std::optional<uint32_t> was = dev.VM;
    dev.VM = vm;
    if (auto uerr = db::updateFields(h, dev, what, {"VM"})) {
      ctx.Log().Error(uerr);
      // Put back so that the rows in memory still say what the database says.
      dev.VM = was;
    } else if (vm) {
      // The previous owner's list keeps its entry for this device. The second pass sorts that out
      // by checking the device's current owner.
      devs.byVM[*vm].push_back(i);
    }
  };
  std::set<uint32_t> kept;
  for (const auto& d : listed) {
    auto it = devs.byGroup.find({row.ResourceGroupID, d.ID});
    // A listed device without a row in this group is passed over; no device rows are created here.
    if (it == devs.byGroup.end()) continue;
    mark(it->second, row.ID);
    kept.insert(devs.rows[it->second].ID);
  }
  // Looked up only after the first pass, which may have added this VM's entry to byVM.
  auto held = devs.byVM.find(row.ID);
  if (held == devs.byVM.end()) return;
  // The set drops repeats. A device that went from VM 5 to VM 6 and back is in VM 5's list twice,
  // as the old entry was not removed when it left.
  std::set<size_t> idx(held->second.begin(), held->second.end());
  held->second.clear();
  for (size_t i : idx) {
    if (devs.rows[i].VM != row.ID) continue;  // given to another VM since
    if (!kept.count(devs.rows[i].ID)) mark(i, std::nullopt);
    // Rebuilds the list from the devices the VM still owns. One whose freeing failed to be stored
    // keeps its owner and stays listed, so the next Store tries again.
    if (devs.rows[i].VM == row.ID) held->second.push_back(i);
  }
}

}  // namespace

// The row must already have its ID and resource group: the ID becomes the owner mark, and the
// group is part of the key by which devices are found.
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
template <class Row, class Set>
void EachFilledInterfaceField(Row& row, const InstanceInterface& f, uint32_t networkID, Set&& set) {
  set(row.Name, f.Name);
  set(row.IP, f.IP);
  set(row.AssociatedIP, f.AssociatedIP);
  set(row.MAC, f.MAC);
  set(row.CanBeAssociated, f.CanBeAssociated);
  if (networkID != 0) set(row.NetworkID, networkID);
}

void FillInterfaceRow(db::InstanceInterface& row, const InstanceInterface& f, uint32_t networkID) {
  EachFilledInterfaceField(row, f, networkID, [](auto& field, const auto& value) { field = value; });
}

// True when FillInterfaceRow would change the row.
bool FillChangesInterfaceRow(const db::InstanceInterface& row, const InstanceInterface& f, uint32_t networkID) {
  bool changes = false;
  EachFilledInterfaceField(row, f, networkID, [&](const auto& field, const auto& value) {
    if (!(field == value)) changes = true;
  });
  return changes;
}

// The row's own ID stays 0, which is how StoreInterfaces and its callers recognize a row not yet
// inserted. The instance, cluster and controller IDs are set only here; the fill does not touch
// them.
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

// Changes and deletions are written at once, but new interfaces are only appended to stored with
// ID 0. The caller must insert those afterwards, which lets it insert them together. stored must
// hold the instance's current rows: any left out would be taken for new.
void StoreInterfaces(app::Context& ctx, InstanceRefs& refs, uint32_t clusterID, uint32_t instanceID,
                     const std::vector<InstanceInterface>& ifaces, std::vector<db::InstanceInterface>& stored) {
  auto& h = ctx.DB();
  std::set<uint32_t> listed;
  for (const auto& f : ifaces) {
    listed.insert(f.ID);
    // 0 stands for a network that is not mirrored, and the fill then leaves NetworkID alone.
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
    // Unchanged rows are not written (nor copied to find that out).
    if (!FillChangesInterfaceRow(row, f, networkID)) continue;
    // The copy serves twice: the write compares against it to find the changed columns, and a
    // failed write restores it so that stored keeps matching the database.
    const db::InstanceInterface before = row;
    FillInterfaceRow(row, f, networkID);
    if (auto uerr = db::WriteChangedColumns(h, before, row, "instance interface")) {
      ctx.Log().Error(uerr);
      row = before;
    }
  }
  // Interfaces the controller no longer reports go with it.
  std::erase_if(stored, [&](db::InstanceInterface& r) {
    // Rows with ID 0 were added above and have nothing to delete. An empty ifaces list deletes
    // every stored row that has an ID.
    if (r.ID == 0 || listed.count(r.QuenlorID)) return false;
    if (auto derr = r.Delete(h)) {
      ctx.Log().Error(derr);
      // The row is still in the database, so it stays in stored as well.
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
  // StoreInterfaces has already written the rest, so only rows still without an ID are left to
  // insert.
  for (auto& r : stored)
    if (r.ID == 0) fresh.push_back(std::move(r));
  for (const auto& e : db::CreateInstanceInterfaces(h, fresh)) ctx.Log().Error(e);
}

// Creates the row when its ID is 0 and otherwise writes only the columns that changed. Passing
// false for known means that a record naming no CD-ROM image leaves the stored one in place.
// Failures in the device and interface steps are logged there and do not change the result.
base::Result<db::Instance> updateInstanceOnDB(app::Context& ctx, db::Instance row, const QuenlorInstance& vm,
                                              const db::ResourceGroup& rg) {
  auto& h = ctx.DB();
  const db::Instance before = row;
  FillInstanceRow(ctx, row, vm, rg, false);
  base::Error err;
  if (row.ID == 0) {
    err = row.Create(h);
  } else {
    err = db::WriteChangedColumns(h, before, row, "instance");
  }
  if (err) {
    ctx.Log().Error("Failed to update instance on DB");
    // Stops before the devices and interfaces, since after a failed Create there is no row for
    // them to refer to.
    return {{}, err};
  }
  StoreInstanceDevices(ctx, row, vm);
  StoreInstanceInterfaces(ctx, rg.ClusterID, row.ID, vm.Networks);
  return {std::move(row), {}};
}

// Stores one interface and leaves the instance's others alone. StoreInstanceInterfaces given a
// list of one would delete the rest, so AddInstanceInterface comes through here.
void updateInstanceInterfaceOnDB(app::Context& ctx, uint32_t clusterID, uint32_t instanceID,
                                 const InstanceInterface& f) {
  auto& h = ctx.DB();
  uint32_t networkID = 0;
  if (auto [net, err] = db::GetNetworkByClusterIDAndQuenlorID(h, clusterID, f.NetworkID); !err) networkID = net.ID;
  auto [row, err] = db::GetInstanceInterfaceByInstanceIDAndQuenlorID(h, instanceID, f.ID);
  // Only a read that found no row may lead to an insert. Inserting after a failed read could
  // duplicate a row that exists.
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
