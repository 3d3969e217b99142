/*
 * Serves a cluster's datastores from database rows and carries out their creation, edit and
 * deletion on the cluster's controller. Reads use the database alone, while each change goes to
 * the controller first and reaches the rows only once it has accepted. Both ways of creating end
 * in create, and edit and delete both begin with start, which leaves the cluster locked for the
 * caller. A datastore's disks and resource groups are not in its row: serializeDatastore reads
 * them afresh for each record, so disk links must be written before a record is served.
 */
#include "models/storage/datastores.hpp"

#include <span>

#include "peer/controller_call.hpp"
#include "db/storage/disk.hpp"
#include "db/resource_groups/resource_group_datastore.hpp"
#include "json/jsonfields.hpp"

namespace models {

datastoreCtrl NewDatastoreCtrl(app::Context& ctx) { return datastoreCtrl(ctx); }

namespace {

constexpr std::string_view kUndecodable = "Failed to unmarshal Quenlor Datastore response.";

// The decoding error goes to the log only; the caller gets one fixed message with status 500 in
// its place.
base::Result<QuenlorDatastore> decodeDatastore(app::Context& ctx, const peer::Response& res) {
  auto [d, err] = peer::DecodeAnswer<QuenlorDatastore>(res);
  if (err) {
    ctx.Log().Error(err);
    return {{}, base::Error(std::string(kUndecodable)).WithStatus(500)};
  }
  return {std::move(d), {}};
}

// Both the single save and the pull copy through here. The row's own ID is left alone, because
// updateDatastoreToDB tells a new row from a stored one by it, and the controller's string ID goes
// to QuenlorID. Disks and resource groups are not copied, as they are linked through other tables.
void fillDatastore(db::Datastore& row, const db::Cluster& cluster, const QuenlorDatastore& d) {
  row.QuenlorID = d.ID;
  row.ClusterID = cluster.ID;
  row.Name = d.Name;
  row.Replicas = d.Replicas;
  row.OvercommitDisk = d.OvercommitDisk;
  row.Reserved = d.Reserved;
  row.TotalMB = d.TotalMB;
  row.UsedMB = d.UsedMB;
  row.AvailableMB = d.AvailableMB;
  row.HasDBMetadata = d.HasDBMetadata;
  row.State = d.State;
  row.IsThin = d.IsThin;
  row.OrphanVDisks = d.OrphanVDisks;
}

base::Error notFound(int64_t code, std::string message) {
  return errors::NewError(code, std::move(message)).WithStatus(404);
}

// The controller's IDs of the cluster's disk rows a request names, in order; 404 with `code`
// when one is not a disk row of the cluster.
base::Result<std::vector<std::string>> controllerDiskIDs(app::Context& ctx, uint32_t clusterID,
                                                         const std::vector<uint32_t>& diskIDs, int64_t code) {
  // An empty request gives an empty list and no error, so an edit that names no disks passes.
  std::vector<std::string> out;
  for (uint32_t diskID : diskIDs) {
    auto [disk, err] = db::GetDiskByClusterIDAndID(ctx.DB(), clusterID, diskID);
    if (err) {
      ctx.Log().Error(err);
      // The first disk that can't be found ends the whole translation. For IDs 7 and 9, with 9 in
      // another cluster, the caller gets the 404 and no partial list, so nothing has been sent to
      // the controller yet.
      return {{}, notFound(code, "Disk not found.")};
    }
    out.push_back(disk.QuenlorID);
  }
  return {std::move(out), {}};
}

}  // namespace

base::Error updateDatastoreToDB(db::Handle& h, db::Datastore& row, const db::Cluster& cluster,
                                 const QuenlorDatastore& d) {
  fillDatastore(row, cluster, d);
  // ID 0 marks a row that is not stored yet. create starts from such a row and reads row.ID after
  // this call to link the disks.
  return row.ID == 0 ? row.Create(h) : row.Update(h);
}

// The row must already be stored, since its ClusterID and ID are the keys of the two reads below.
// Neither read can fail the call: without disks the list stays empty, and without links the groups
// stay null.
Datastore datastoreCtrl::serializeDatastore(const db::Datastore& r) {
  Datastore out;
  out.ID = r.ID, out.Name = r.Name, out.Replicas = r.Replicas, out.OvercommitDisk = r.OvercommitDisk;
  out.Reserved = r.Reserved, out.TotalMB = r.TotalMB, out.UsedMB = r.UsedMB, out.AvailableMB = r.AvailableMB;
  out.HasDBMetadata = r.HasDBMetadata, out.State = r.State, out.IsThin = r.IsThin;
  out.OrphanVDisks = r.OrphanVDisks, out.QuenlorID = r.QuenlorID;
  auto& h = ctx_.DB();
  auto [disks, derr] = db::GetDisksByClusterIDAndDatastoreID(h, r.ClusterID, r.ID);
  if (!derr) out.Disks = SerializeDisks(disks);
  auto [links, lerr] = db::GetResourceGroupDatastoresByDatastoreID(h, r.ID);
  if (!lerr && !links.empty()) {
    // The list is created only when there is a link, so a datastore in groups 3 and 5 serves [3,
    // 5] and one in no group serves null, not [].
    out.ResourceGroupIDs.emplace();
    for (const auto& l : links) out.ResourceGroupIDs->push_back(l.ResourceGroupID);
  }
  return out;
}

std::vector<Datastore> datastoreCtrl::serializeDatastores(const std::vector<db::Datastore>& rows) {
  std::vector<Datastore> out;
  out.reserve(rows.size());
  // Each row costs two more reads, so 20 datastores take 40 on top of the one that listed them.
  for (const auto& r : rows) out.push_back(serializeDatastore(r));
  return out;
}

std::vector<Datastore> datastoreCtrl::GetClusterDatastores(uint32_t clusterID) {
  auto [rows, err] = db::GetDatastoresByClusterID(ctx_.DB(), clusterID);
  if (err) {
    // Having no rows also comes back as an error, so only a read that really failed is worth a log
    // entry. Both cases answer with an empty list.
    if (db::ReadFailed(err)) ctx_.Log().Error(err);
    return {};
  }
  return serializeDatastores(rows);
}

base::Result<Datastore> datastoreCtrl::GetClusterDatastore(uint32_t clusterID, uint32_t id) {
  auto [row, err] = db::GetDatastoreByClusterIDAndID(ctx_.DB(), clusterID, id);
  if (err) {
    ctx_.Log().Error(err);
    return {{}, notFound(10117104, "Datastore not found.")};
  }
  return {serializeDatastore(row), {}};
}

base::Result<std::vector<Disk>> datastoreCtrl::GetClusterDatastoreDisks(uint32_t clusterID, uint32_t id) {
  auto [row, err] = db::GetDatastoreByClusterIDAndID(ctx_.DB(), clusterID, id);
  if (err) {
    ctx_.Log().Error(err);
    return {{}, notFound(10117105, "Datastore not found.")};
  }
  // The disks are taken from the served record, so a datastore without disks gives an empty list,
  // while an unknown datastore gives the 404 above.
  return {serializeDatastore(row).Disks, {}};
}

namespace {

const peer::ClusterChecks kCreateChecks{.notFoundCode = 10117119, .notConnectedCode = 10117120};

// The start of an edit and a delete: the cluster (found, named, "enabled"), its lock, then the
// datastore row of that cluster.
struct Started {
  db::Cluster cluster;
  // Optional because the lock can be built only once the cluster is loaded. It lives as long as
  // the caller's Started, so the cluster stays locked until the edit or delete returns.
  std::optional<peer::ClusterLock> lock;
  db::Datastore row;
};
// Fills `out` step by step. On an error it may already hold the lock, which is let go when the
// caller drops its Started.
base::Error start(app::Context& ctx, uint32_t clusterID, uint32_t id, const peer::ClusterChecks& checks,
                   int64_t noDatastore, Started& out) {
  auto [cluster, err] = peer::LoadCluster(ctx, clusterID, checks);
  if (err) return err;
  out.cluster = std::move(cluster);
  out.lock.emplace(out.cluster.ID);
  // Read under the lock, so that a change made by the previous holder is seen and the caller works
  // on the current row.
  auto [row, rerr] = db::GetDatastoreByClusterIDAndID(ctx.DB(), clusterID, id);
  if (rerr) {
    ctx.Log().Error(rerr);
    return notFound(noDatastore, "Datastore not found.");
  }
  out.row = std::move(row);
  return {};
}

}  // namespace

// Differs from AddClusterQuenlorDatastore only in the disk IDs it accepts. No lock is held here,
// as create takes it.
base::Result<Datastore> datastoreCtrl::AddClusterDatastore(uint32_t clusterID, const DatastoreOpts& opts) {
  auto [cluster, err] = peer::LoadCluster(ctx_, clusterID, kCreateChecks);
  if (err) return {{}, err};
  // The request names disk rows; the controller knows the disks by its own IDs.
  auto [disks, derr] = controllerDiskIDs(ctx_, clusterID, opts.Disks, 10117121);
  if (derr) return {{}, derr};
  // Filled by position, so the values must follow the field order of CreateDatastoreBody. An
  // IsThin missing from the request stays unset.
  QuenlorDatastoreOpts body{opts.Name, std::move(disks), opts.OvercommitDisk, opts.Replicas, opts.HasDBMetadata,
                            opts.IsThin};
  return create(cluster, body);
}

base::Result<Datastore> datastoreCtrl::AddClusterQuenlorDatastore(uint32_t clusterID, const QuenlorDatastoreOpts& opts) {
  auto [cluster, err] = peer::LoadCluster(ctx_, clusterID, kCreateChecks);
  if (err) return {{}, err};
  return create(cluster, opts);
}

// Expects a cluster that has passed LoadCluster and a body with the controller's disk IDs. It
// takes the lock itself, so a caller must not hold it.
base::Result<Datastore> datastoreCtrl::create(const db::Cluster& cluster, const QuenlorDatastoreOpts& body) {
  peer::ClusterLock lock(cluster.ID);
  auto [res, serr] = peer::SendToController(ctx_, cluster,
                                      {.method = "POST", .path = "api/datastores", .body = json::Dump(body),
                                       .failureLog = "Failed to create datastore on cluster using port:",
                                       .undecodable = "Failed to create datastore on the Quenlor API"});
  if (serr) return {{}, serr};
  auto [d, derr] = decodeDatastore(ctx_, res);
  if (derr) return {{}, derr};
  auto& h = ctx_.DB();
  db::Datastore row;
  // Without a stored row there is no ID to link the disks to, and the callers must not go on
  // with datastore 0.
  if (auto cerr = updateDatastoreToDB(h, row, cluster, d)) return {{}, cerr.WithStatus(500)};
  // Links the disks the controller reports, not those the request named. If it lists two and only
  // one has a row, that one is linked and the other is skipped; the next disk pull can link it, as
  // the datastore now has a row to be found by.
  for (const auto& qd : d.Disks) {
    auto [disk, lerr] = db::GetDiskByClusterIDAndQuenlorID(h, cluster.ID, qd.ID);
    if (lerr) continue;
    disk.DatastoreID = row.ID;
    // Only the link column is written, leaving the disk's other values as stored. A failed write
    // is logged and the creation still stands, because the datastore exists on the controller.
    if (auto uerr = db::updateFields(h, disk, db::Disk::kTable, {"DatastoreID"})) ctx_.Log().Error(uerr);
  }
  // Served after the linking, so the new record already shows its disks.
  return {serializeDatastore(row), {}};
}

// Runs in two locked stretches: the controller's edit in the first, the row's update in the
// second, with a disk pull between them. `row` belongs to the first stretch; after the pull only
// `now` may be used.
base::Result<Datastore> datastoreCtrl::EditClusterDatastore(uint32_t clusterID, uint32_t id,
                                                            const EditDatastoreOpts& opts) {
  Started s;
  if (auto err = start(ctx_, clusterID, id, {.notFoundCode = 10117114, .notConnectedCode = 10117115}, 10117116, s))
    return {{}, err};
  const db::Cluster& cluster = s.cluster;
  const db::Datastore& row = s.row;
  peer::ClusterLock& lock = *s.lock;
  auto& h = ctx_.DB();
  // A name-only edit sends "disks": [] as the controller's edit call has it.
  auto [disks, kerr] = controllerDiskIDs(ctx_, clusterID, opts.Disks, 10117122);
  if (kerr) return {{}, kerr};
  EditQuenlorDatastoreOpts body{opts.Name, std::move(disks), opts.Replicas, opts.HasDBMetadata};
  // The path carries the controller's ID, not the row ID of the request. A refusal returns here
  // with the row unchanged.
  auto [res, serr] = peer::SendToController(ctx_, cluster,
                                      {.method = "PATCH", .path = "api/datastores/" + peer::PathSegment(row.QuenlorID),
                                       .body = json::Dump(body),
                                       .failureLog = "Failed to edit datastore on cluster using port:",
                                       .undecodable = "Failed to edit datastore on the Quenlor API"});
  if (serr) return {{}, serr};
  auto [d, derr] = decodeDatastore(ctx_, res);
  if (derr) return {{}, derr};

  // The disk pull takes the cluster's lock itself, so the edit lets it go meanwhile.
  lock.Release();
  // The edit may have moved disks in or out of the datastore. The pull rewrites each disk's link
  // from the controller's list, so the record served at the end shows the new set. It reports
  // failures to the log only, and the edit goes on.
  NewDiskCtrl(ctx_).UpdateDisksForCluster(cluster);
  lock.Retake();

  // Others may have run in that gap: the row is read again, so that a datastore deleted
  // meanwhile stays deleted, and only the edited fields are written, so that newer values
  // stored meanwhile are kept.
  auto [now, nerr] = db::GetDatastoreByClusterIDAndID(h, clusterID, id);
  if (nerr) {
    ctx_.Log().Error(nerr);
    return {{}, notFound(10117116, "Datastore not found.")};
  }
  std::vector<std::string_view> fields;
  // The request decides which fields are written, the controller's answer decides their values.
  // With Name and Replicas given, `fields` holds those two and HasDBMetadata keeps what was just
  // read.
  if (opts.Name) now.Name = d.Name, fields.push_back("Name");
  if (opts.Replicas) now.Replicas = d.Replicas, fields.push_back("Replicas");
  if (opts.HasDBMetadata) now.HasDBMetadata = d.HasDBMetadata, fields.push_back("HasDBMetadata");
  base::Error uerr;
  // An edit of disks alone names no column, so there is nothing to update here; its effect came
  // with the pull.
  if (!fields.empty()) {
    uerr = db::ErrorStruct::ErrUpdate(sql::Update(h, now, std::span<const std::string_view>(fields)),
                                      db::Datastore::kTable);
  }
  if (uerr) ctx_.Log().Error(uerr);
  return {serializeDatastore(now), {}};
}

base::Result<base::Empty> datastoreCtrl::DeleteClusterDatastore(uint32_t clusterID, uint32_t id) {
  Started s;
  if (auto err = start(ctx_, clusterID, id, {.notFoundCode = 10117108, .notConnectedCode = 10117109}, 10117110, s))
    return {{}, err};
  const db::Cluster& cluster = s.cluster;
  db::Datastore& row = s.row;
  auto& h = ctx_.DB();
  auto [res, serr] = peer::SendToController(ctx_, cluster,
                                      {.method = "DELETE", .path = "api/datastores/" + peer::PathSegment(row.QuenlorID),
                                       .failureLog = "Failed to delete datastore on cluster using port:",
                                       .undecodable = "Failed to delete datastore on the Quenlor API"});
  // A refusal leaves the row and its disk links as they were.
  if (serr) return {{}, serr};
  // The disks are unlinked before the row goes, so that they don't keep pointing at a datastore
  // that no longer exists. The disk rows themselves stay, with a null DatastoreID.
  auto [disks, derr] = db::GetDisksByClusterIDAndDatastoreID(h, clusterID, row.ID);
  if (!derr) {
    for (auto& disk : disks) {
      disk.DatastoreID.reset();
      if (auto uerr = db::updateFields(h, disk, db::Disk::kTable, {"DatastoreID"})) ctx_.Log().Error(uerr);
    }
  }
  // The controller has already deleted the datastore, so a failure here is logged and the call
  // still succeeds.
  if (auto delErr = row.Delete(h)) ctx_.Log().Error(delErr);
  return {{}, {}};
}

// Stores no disk links. Those come from the disk pull, which looks datastores up by the
// controller's ID, so a datastore must have its row before its disks can be linked to it.
void datastoreCtrl::UpdateDatastoresForCluster(const db::Cluster& cluster) {
  peer::Pull<db::Datastore, QuenlorDatastore>(
      ctx_, cluster,
      {.path = "api/datastores", .disabledLog = "cannot retrieve datastores, cluster is disabled",
       .fetchFailureLog = "Failed to retrieve cluster's datastores from port:",
       .failedLog = "failed to retrieve datastores from API"},
      {.id = [](const QuenlorDatastore& d) { return d.ID; }, .fill = fillDatastore});
}

void UpdateDatastoresForCluster(app::Context& ctx, const db::Cluster& cluster) {
  NewDatastoreCtrl(ctx).UpdateDatastoresForCluster(cluster);
}

}  // namespace models
