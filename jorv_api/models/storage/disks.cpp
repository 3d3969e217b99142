/*
 * Keeps the disk rows of a cluster equal to the controller's list, serves them, and initialises a
 * single disk on its node. The pull fetches the full list, saves each disk through updateDiskToDB
 * and then deletes the rows the list no longer names. Initialising goes to the controller first
 * and marks the row only after a readable answer. Both hold the cluster's lock from start to end,
 * so a caller that has it must release it first, while the plain reads take no lock.
 */
#include "models/storage/disks.hpp"

#include <set>
#include <tuple>

#include "db/storage/datastore.hpp"
#include "db/clusters/node.hpp"
#include "json/jsonfields.hpp"

namespace models {

diskCtrl NewDiskCtrl(app::Context& ctx) { return diskCtrl(ctx); }

base::Result<peer::Response> SendPlain(app::Context& ctx, const db::Cluster& cluster,
                                             const peer::ControllerRequest& req) {
  // The request is const, so the flag is set on a copy and the caller's own request keeps its
  // setting.
  peer::ControllerRequest plain = req;
  plain.plainRefusals = true;
  return peer::SendToController(ctx, cluster, plain);
}

// Filled by position in the field order of Disk. Several neighbours are strings, so two swapped
// values would still compile and be served under the wrong names.
Disk serializeDisk(const db::Disk& r) {
  return Disk{r.ID,     r.UsedMB,       r.TotalMB,   r.Vendor, r.Device,      r.HardwareID,    r.DatastoreID, r.IP,
              r.SerialNumber, r.ZKGroupID, r.State, r.Performance, r.Reserved, r.IsInitialised, r.QuenlorID};
}

std::vector<Disk> SerializeDisks(const std::vector<db::Disk>& rows) {
  std::vector<Disk> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(serializeDisk(r));
  return out;
}

base::Error updateDiskToDB(db::Handle& h, db::Disk& row, const db::Cluster& cluster, const QuenlorDisk& d) {
  row.QuenlorID = d.ID;
  row.ClusterID = cluster.ID;
  row.UsedMB = d.UsedMB;
  row.TotalMB = d.TotalMB;
  row.Vendor = d.Vendor;
  row.Device = d.Device;
  row.HardwareID = d.HardwareID;
  row.IP = d.IP;
  row.Reserved = d.Reserved;
  row.SerialNumber = d.SerialNumber;
  row.ZKGroupID = d.ZKGroupID;
  row.State = d.State;
  row.Performance = d.Performance;
  row.IsInitialised = d.IsInitialised;
  // Cleared first, so that a disk taken out of its datastore loses the old link. A row linked to
  // datastore 4 whose record now has an empty Datastore ends with null, and so does one whose
  // datastore has no row yet.
  row.DatastoreID.reset();
  if (!d.Datastore.empty()) {
    auto [ds, err] = db::GetDatastoreByClusterIDAndQuenlorID(h, cluster.ID, d.Datastore);
    if (!err) row.DatastoreID = ds.ID;
  }
  // A row with ID 0 is not stored yet; the pull passes a fresh one for a disk it has not seen
  // before.
  return row.ID == 0 ? row.Create(h) : row.Update(h);
}

namespace {

// Turns an error into an empty list. Finding no rows is an error too, but only a failed read is
// logged.
std::vector<Disk> servedOrEmpty(const app::Context& ctx, const base::Result<std::vector<db::Disk>>& rows) {
  if (rows.err) {
    if (db::ReadFailed(rows.err)) ctx.Log().Error(rows.err);
    return {};
  }
  return SerializeDisks(rows.value);
}

}  // namespace

std::vector<Disk> diskCtrl::GetClusterDisks(uint32_t clusterID, bool includeUnconfigured) {
  auto& h = ctx_.DB();
  return servedOrEmpty(ctx_, includeUnconfigured ? db::GetAllDisksByClusterID(h, clusterID)
                                                 : db::GetInitialisedDisksByClusterID(h, clusterID));
}

std::optional<std::vector<Disk>> diskCtrl::GetUnconfiguredDisks(uint32_t clusterID, std::optional<uint32_t> nodeID) {
  auto& h = ctx_.DB();
  base::Result<std::vector<db::Disk>> rows;
  if (nodeID) {
    auto [node, err] = db::GetNodeByClusterIDAndID(h, clusterID, *nodeID);
    if (err) {
      ctx_.Log().Error("failed to retrieve node with id ", *nodeID);
      return std::nullopt;
    }
    // A disk belongs to the node whose controller ID is the disk's group ID.
    rows = db::GetUnconfiguredDisksByClusterIDAndNodeID(h, clusterID, node.QuenlorID);
  } else {
    rows = db::GetUnconfiguredDisksByClusterID(h, clusterID);
  }
  auto served = servedOrEmpty(ctx_, rows);
  // An empty list becomes no value, so no disks, an unknown node and a failed read all look the
  // same to the caller.
  if (served.empty()) return std::nullopt;
  return served;
}

// Both refusals are 404 and differ by code: 10122113 when the disk is not found in the cluster,
// 10122114 when it is there but not initialised.
base::Result<Disk> diskCtrl::GetInitializedDisk(uint32_t clusterID, uint32_t diskID) {
  auto [row, err] = db::GetDiskByClusterIDAndID(ctx_.DB(), clusterID, diskID);
  if (err) return {{}, errors::NewError(10122113, "disk not found.").WithStatus(404)};
  if (!row.IsInitialised) return {{}, errors::NewError(10122114, "Disk is not initialized.").WithStatus(404)};
  return {serializeDisk(row), {}};
}

// Narrows down in order: the cluster, its node with the given group, then an unconfigured disk on
// that node. Each step needs the one before and has its own error code, and nothing is sent until
// all three are found.
base::Result<QuenlorDisk> diskCtrl::InitialiseDisk(uint32_t clusterID, uint32_t diskID, const std::string& groupID) {
  peer::ClusterLock lock(clusterID);
  auto& h = ctx_.DB();
  auto [cluster, cerr] = db::GetCluster(h, clusterID);
  if (cerr) {
    ctx_.Log().Error("DB error ", cerr);
    return {{}, errors::NewError(10122108, "cluster not found.").WithStatus(500)};
  }
  auto [node, nerr] = db::GetNodeByClusterIDAndZKGroupID(h, clusterID, groupID);
  if (nerr) {
    ctx_.Log().Error("failed to retrieve node with zkgroupID: ", groupID);
    return {{}, errors::NewError(10122111, "node not found.").WithStatus(404)};
  }
  // The disk is asked for by node and cluster as well as by ID, so a disk of another node is not
  // found even when its ID exists.
  auto [disk, derr] = db::GetUnconfiguredDiskByIDAndNodeIDAndClusterID(h, diskID, node.QuenlorID, clusterID);
  if (derr) {
    if (db::ReadFailed(derr)) ctx_.Log().Error(derr);
    return {{}, errors::NewError(10122109, "disk not found.").WithStatus(500)};
  }
  // The body's three values come from the stored row, in the field order of InitialiseDeviceOpts.
  peer::ControllerRequest req{.method = "PUT", .path = "api/disks/initialise",
                        .body = json::Dump(InitialiseDeviceOpts{disk.ZKGroupID, disk.IP, disk.Device}),
                        .failureLog = "Failed to retrieve cluster's disks from port:",
                        .undecodable = "Failed to retrieve the data from API"};
  // Not sent through SendPlain, because the controller's own refusal code must reach the caller
  // here.
  auto [res, serr] = peer::SendToController(ctx_, cluster, req);
  if (serr) {
    // The controller's refusal goes on with its code; no answer at all has a code of its own.
    if (peer::ControllerRefused(serr)) return {{}, serr};
    return {{}, errors::NewError(10122110, "Failed to get initialised disk's information from the Quenlor API.")
                    .WithStatus(500)};
  }
  // An answer that is no disk record does not count as done: the row stays unconfigured.
  auto [out, oerr] = peer::DecodeAnswer<QuenlorDisk>(res);
  if (oerr) {
    ctx_.Log().Error(oerr);
    return {{}, oerr};
  }
  disk.IsInitialised = true;
  // Writes the one flag and leaves the other columns to the next pull. A failed write is only
  // logged, since the disk is already initialised on its node.
  if (auto uerr = db::updateFields(h, disk, db::Disk::kTable, {"IsInitialised"})) ctx_.Log().Error(uerr);
  return {std::move(out), {}};
}

base::Result<std::vector<QuenlorDisk>> diskCtrl::getDisksFromAPI(const db::Cluster& cluster, bool includeUnconfigured) {
  auto [res, err] = SendPlain(ctx_, cluster,
                              {.method = "GET",
                               .path = std::string("api/disks?unconfigured_disks=") +
                                       (includeUnconfigured ? "true" : "false"),
                               .failureLog = "Failed to retrieve cluster's disks from port:",
                               .undecodable = "Failed to retrieve the data from API"});
  if (err) return {{}, err};
  return peer::DecodeListAnswer<QuenlorDisk>(res);
}

void diskCtrl::UpdateDisksForCluster(const db::Cluster& cluster) {
  peer::ClusterLock lock(cluster.ID);
  if (cluster.State() == db::ClusterStatus::Disabled) {
    ctx_.Log().Error("cannot retrieve disks, cluster is disabled");
    return;
  }
  // The unconfigured disks must be in the list. Asked for with false, they would be missing from
  // `seen`, and the last loop would delete their rows.
  auto [list, ferr] = getDisksFromAPI(cluster, true);
  if (ferr) {
    ctx_.Log().Error(ferr);
    ctx_.Log().Error("failed to retrieve disks from API");
    // Leaving here keeps the stored rows. Going on with an empty list would delete every disk of
    // the cluster.
    return;
  }
  // A disk is known by its node's group, its device and its node's address, kept as three
  // parts: joined texts could make two different disks one key.
  using Key = std::tuple<std::string, std::string, std::string>;
  std::set<Key> seen;
  auto& h = ctx_.DB();
  for (const auto& d : list) {
    // Noted before the row is read, so that a disk whose lookup or save fails is still known to
    // exist and its row is not deleted below.
    seen.insert({d.ZKGroupID, d.Device, d.IP});
    auto [row, lerr] = db::GetDiskByClusterIDAndZKGroupIDAndDeviceAndIP(h, cluster.ID, d.ZKGroupID, d.Device, d.IP);
    if (lerr && db::ReadFailed(lerr)) {
      ctx_.Log().Error(lerr);
      continue;
    }
    // Not found is no failure but a new disk: the empty row has ID 0, which makes updateDiskToDB
    // insert it.
    if (lerr) row = db::Disk{};
    if (auto serr = updateDiskToDB(h, row, cluster, d)) ctx_.Log().Error(serr);
  }
  auto [stored, rerr] = db::GetAllDisksByClusterID(h, cluster.ID);
  if (rerr) {
    if (db::ReadFailed(rerr)) ctx_.Log().Error(rerr);
    return;
  }
  for (auto& row : stored) {
    // The saved rows carry the same three values as the list, so they match. A disk whose node
    // changed its address has a new key: it gets a new row with a new ID, and the old row is
    // deleted here.
    if (seen.count({row.ZKGroupID, row.Device, row.IP})) continue;
    if (auto derr = row.Delete(h)) ctx_.Log().Error(derr);
  }
}

void UpdateDisksForCluster(app::Context& ctx, const db::Cluster& cluster) {
  NewDiskCtrl(ctx).UpdateDisksForCluster(cluster);
}

}  // namespace models
