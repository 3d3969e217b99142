/*
 * Answers requests about virtual disks from database rows and keeps those rows in step with each
 * cluster's controller. Reads use the database alone, while delete, snapshot, template and rename
 * begin with start, which loads the cluster and row, and then call the controller by the row's
 * QuenlorID. The database is changed only after the controller has accepted, so a refused call
 * leaves the row as it was. Controller records become rows through fillVDisk, used by single saves
 * and the cluster-wide pull alike, and rows become served records through serializeVDisk.
 */
#include "models/storage/vdisks.hpp"

#include <charconv>

#include "peer/controller_call.hpp"
#include "db/storage/datastore.hpp"
#include "db/instances/instance.hpp"
#include "models/storage/disks.hpp"
#include "json/jsonfields.hpp"

namespace models {

vDiskCtrl NewVDiskCtrl(app::Context& ctx) { return vDiskCtrl(ctx); }

namespace {

// Flattens the list into the single text column that splitMembers reads back: {"a", "b"} becomes
// "a,b". The comma is the only separator and is not escaped, so the round trip relies on members
// without commas.
std::string joinMembers(const std::vector<std::string>& members) {
  std::string out;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i) out += ',';
    out += members[i];
  }
  return out;
}

// Keeps empty pieces: "a,,b" gives three members and "a," gives "a" and "". An empty text gives a
// list with one empty string, not an empty list.
std::vector<std::string> splitMembers(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    out.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// The stored instance the controller's record names as its VM, when it names one that parses
// and is stored for the cluster.
std::optional<db::Instance> attachedInstance(app::Context& ctx, uint32_t clusterID, const VDisk& rec) {
  if (rec.VMAttached.empty()) return std::nullopt;
  uint32_t vm = 0;
  const char* b = rec.VMAttached.data();
  const char* e = b + rec.VMAttached.size();
  auto [p, ec] = std::from_chars(b, e, vm);
  // from_chars stops at the first character that is no digit, so the end check is what turns away
  // "12abc"; a number too large for 32 bits comes back as an error code.
  if (ec != std::errc() || p != e) return std::nullopt;
  // The number is the controller's ID of the VM, which means something only within its cluster, so
  // both are needed for the lookup.
  auto [inst, err] = db::GetInstanceByClusterAndQuenlorID(ctx.DB(), clusterID, vm);
  if (err) return std::nullopt;
  return inst;
}

// Turns the controller's VM number into the stored instance's own ID, the one a vdisk row links
// to. With VMAttached "105" and a stored instance whose QuenlorID is 105 and ID is 7, the result
// is 7.
std::optional<uint32_t> attachedInstanceID(app::Context& ctx, uint32_t clusterID, const VDisk& rec) {
  auto inst = attachedInstance(ctx, clusterID, rec);
  if (!inst) return std::nullopt;
  return inst->ID;
}


// The refusal codes of one operation, passed to start so that each operation answers with its own.
// Callers fill them by position, so the order of the fields matters.
struct Codes {
  int64_t notFound, notConnected, noVDisk;
};

// The common start: the cluster (found, named, "enabled"), the cluster's lock when asked, the
// vdisk row.
struct Started {
  db::Cluster cluster;
  db::VDisk row;
  // Held here so that it lasts as long as the caller's Started, covering the controller call and
  // the row's save or delete.
  std::optional<peer::ClusterLock> lock;
};

// Fills `out` step by step, so after an error it may hold a cluster and a lock but no row; callers
// return at once in that case.
base::Error start(app::Context& ctx, uint32_t clusterID, uint32_t id, Codes codes, bool lock, Started& out) {
  auto [cluster, err] = peer::LoadCluster(ctx, clusterID, {.notFoundCode = codes.notFound, .notConnectedCode = codes.notConnected});
  if (err) return err;
  out.cluster = std::move(cluster);
  // Taken before the row is read: a row read first could be renamed or deleted by another holder
  // while this call waits for the lock.
  if (lock) out.lock.emplace(out.cluster.ID);
  // Looked up by cluster as well as ID, so a vdisk ID that belongs to another cluster is answered
  // with 404.
  auto [row, rerr] = db::GetVDiskByClusterIDAndID(ctx.DB(), clusterID, id);
  if (rerr) {
    ctx.Log().Error(rerr);
    return errors::Refuse(404, codes.noVDisk, "vDisk not found.");
  }
  out.row = std::move(row);
  return {};
}

}  // namespace

// ordered_json keeps the order of insertion, so the order of these assignments is the order of the
// served keys.
nlohmann::ordered_json VDiskJSON(const VDisk& d) {
  nlohmann::ordered_json j;
  j["id"] = d.ID;
  if (!d.Type.empty()) j["type"] = d.Type;
  if (!d.Name.empty()) j["name"] = d.Name;
  j["uuid"] = d.UUID;
  j["status"] = d.Status;
  j["members"] = d.Members;
  // Unset actions are served as null and an empty list as [], which is why the array is created
  // before the loop.
  if (d.Actions) {
    j["actions"] = nlohmann::ordered_json::array();
    for (const auto& a : *d.Actions) j["actions"].push_back({{"action", a.Action}, {"label", a.Label}});
  } else {
    j["actions"] = nullptr;
  }
  if (!d.VMAttached.empty()) j["vm_attached"] = d.VMAttached;
  j["is_reserved"] = d.IsReserved;
  j["datastore"] = d.Datastore;
  j["size_mb"] = d.SizeMB;
  j["percentage"] = d.Percentage;
  j["replicas"] = d.Replicas;
  j["primary_nodes"] = d.PrimaryNodes;
  j["primary_flags"] = d.PrimaryFlags;
  return j;
}

// Starts from an explicit array, since a default JSON value would serve an empty list as null.
nlohmann::ordered_json VDisksJSON(const std::vector<VDisk>& list) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& d : list) out.push_back(VDiskJSON(d));
  return out;
}

// The served ID is the row's own; the controller's ID travels separately in QuenlorID.
VDisk serializeVDisk(const db::VDisk& r) {
  VDisk out;
  out.ID = r.ID;
  out.Type = r.Type;
  out.Name = r.Name;
  out.UUID = r.UUID;
  out.Status = r.Status;
  out.Members = splitMembers(r.Members);
  // The false turns exceptions off, so malformed text yields a discarded value. That, or valid
  // JSON that is no array, such as null, leaves Actions unset.
  auto parsed = nlohmann::json::parse(r.Actions, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_array()) {
    std::vector<VDiskAction> actions;
    std::string why;
    // Decoded into a local list first, so a list that fails partway is dropped whole.
    if (json::detail::DecodeValue(parsed, "actions", actions, &why)) out.Actions = std::move(actions);
  }
  // In a served record this is the stored instance's ID, unlike in a controller record, where the
  // same field holds the controller's VM ID.
  if (r.InstanceID) out.VMAttached = std::to_string(*r.InstanceID);
  out.IsReserved = r.IsReserved;
  out.Datastore = r.Datastore;
  out.SizeMB = r.SizeMB;
  out.Percentage = r.Percentage;
  out.Replicas = r.Replicas;
  out.PrimaryNodes = r.PrimaryNodes;
  out.PrimaryFlags = r.PrimaryFlags;
  out.QuenlorID = r.QuenlorID;
  return out;
}

std::vector<VDisk> serializeVDisks(const std::vector<db::VDisk>& rows) {
  std::vector<VDisk> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(serializeVDisk(r));
  return out;
}

namespace {

// Expects `rec` as the controller sent it, because rec.ID is stored as QuenlorID; a record from
// serializeVDisk carries the row's ID there instead. The row's own ID is left alone, which lets
// updateVDiskToDB tell a new row from a stored one.
void fillVDisk(app::Context& ctx, db::VDisk& row, uint32_t clusterID, std::optional<uint32_t> instanceID,
               const VDisk& rec) {
  row.ClusterID = clusterID;
  row.QuenlorID = rec.ID;
  row.InstanceID = instanceID;
  row.Datastore = rec.Datastore;
  row.Type = rec.Type;
  row.Name = rec.Name;
  row.UUID = rec.UUID;
  row.Status = rec.Status;
  row.Members = joinMembers(rec.Members);
  // Cleared first so that a stored row whose disk is no longer attached loses its old link.
  row.VMAttached.clear();
  // The text link is the instance the record names, which is the one the callers pass.
  if (instanceID) row.VMAttached = std::to_string(*instanceID);
  std::string actions;
  // AppendValue adds to the end of the string, so it starts empty; serializeVDisk parses this text
  // back.
  json::detail::AppendValue(actions, rec.Actions);
  row.Actions = actions;
  row.IsReserved = rec.IsReserved;
  row.SizeMB = rec.SizeMB;
  row.Percentage = rec.Percentage;
  row.Replicas = rec.Replicas;
  row.PrimaryNodes = rec.PrimaryNodes;
  row.PrimaryFlags = rec.PrimaryFlags;
}

}  // namespace

void updateVDiskToDB(app::Context& ctx, db::VDisk& row, uint32_t clusterID, std::optional<uint32_t> instanceID,
                     const VDisk& rec) {
  fillVDisk(ctx, row, clusterID, instanceID, rec);
  auto& h = ctx.DB();
  // An ID of 0 marks a row not yet stored: a snapshot's fresh row is created, a renamed disk's
  // loaded row is updated.
  if (auto err = row.ID == 0 ? row.Create(h) : row.Update(h)) ctx.Log().Error(err);
}

std::vector<VDisk> vDiskCtrl::GetClusterVDisks(uint32_t clusterID) {
  auto [rows, err] = db::GetVDisksByClusterID(ctx_.DB(), clusterID);
  if (err) {
    // Whichever error it is, the caller gets an empty list; ReadFailed only decides whether it is
    // logged.
    if (db::ReadFailed(err)) ctx_.Log().Error(err);
    return {};
  }
  return serializeVDisks(rows);
}

base::Result<VDisk> vDiskCtrl::GetClusterVDisk(uint32_t clusterID, uint32_t id) {
  auto [row, err] = db::GetVDiskByClusterIDAndID(ctx_.DB(), clusterID, id);
  if (err) {
    ctx_.Log().Error(err);
    return {{}, errors::Refuse(404, 10118102, "vDisk not found.")};
  }
  return {serializeVDisk(row), {}};
}

// Removes the disk on the cluster first and the row second, so a failed controller call keeps the
// row and the delete can be tried again.
base::Result<base::Empty> vDiskCtrl::DeleteClusterVDisk(uint32_t clusterID, uint32_t id) {
  Started s;
  if (auto err = start(ctx_, clusterID, id, {10118106, 10118107, 10118108}, true, s)) return {{}, err};
  auto [res, serr] = peer::SendToController(ctx_, s.cluster,
                                      {.method = "DELETE", .path = "api/vdisks/" + std::to_string(s.row.QuenlorID),
                                       .failureLog = "Failed to delete vDisk on cluster using port:",
                                       .undecodable = "Failed to delete vDisk on the Quenlor API",
                                       .passFieldErrors = false});
  if (serr) return {{}, serr};
  // The disk is already gone on the cluster here, so a failed row delete is logged and the call
  // still succeeds.
  if (auto derr = s.row.Delete(ctx_.DB())) ctx_.Log().Error(derr);
  return {{}, {}};
}

base::Result<VDisk> vDiskCtrl::CreateClusterVDiskSnapshot(uint32_t clusterID, uint32_t id, uint32_t datastoreID) {
  Started s;
  if (auto err = start(ctx_, clusterID, id, {10118112, 10118113, 10118114}, true, s)) return {{}, err};
  // Checked before the controller is called, so an unknown datastore is refused before a snapshot
  // is made.
  auto [ds, derr] = db::GetDatastoreByClusterIDAndID(ctx_.DB(), clusterID, datastoreID);
  if (derr) {
    ctx_.Log().Error(derr);
    return {{}, errors::Refuse(404, 10118115, "Datastore not found.")};
  }
  auto [res, serr] = peer::SendToController(
      ctx_, s.cluster,
      {.method = "POST",
       .path = "api/vdisks/snapcreate/" + std::to_string(s.row.QuenlorID) + "/datastore/" + peer::PathSegment(ds.QuenlorID),
       .failureLog = "Failed to create vDisk snapshot on cluster using port:",
       .undecodable = "Failed to create vDisk snapshot on the Quenlor API", .passFieldErrors = false});
  if (serr) return {{}, serr};
  // The controller has accepted the snapshot by now; an answer that cannot be decoded is returned
  // as an error and no row is stored.
  auto [rec, rerr] = peer::DecodeAnswer<VDisk>(res);
  if (rerr) return {{}, rerr};
  db::VDisk snap;
  // The instance link comes from the snapshot's own record, not from the source disk's row.
  updateVDiskToDB(ctx_, snap, clusterID, attachedInstanceID(ctx_, clusterID, rec), rec);
  return {serializeVDisk(snap), {}};
}

base::Result<VDiskTemplate> vDiskCtrl::CreateClusterVDiskTemplate(uint32_t clusterID, uint32_t id,
                                                                  const std::string& location,
                                                                  const std::string& imageName) {
  Started s;
  // Runs without the cluster's lock; the row is only read for its QuenlorID and nothing is saved.
  if (auto err = start(ctx_, clusterID, id, {10118119, 10118120, 10118121}, false, s)) return {{}, err};
  // Filled by position, with the controller's ID of the disk first, not the `id` the caller gave.
  CreateTemplateOpts body{s.row.QuenlorID, location, imageName};
  auto [res, serr] = peer::SendToController(ctx_, s.cluster,
                                      {.method = "POST", .path = "api/vdisks/templatenew",
                                       .body = json::Dump(body),
                                       .failureLog = "Failed to create vDisk template on cluster using port:",
                                       .undecodable = "Failed to create vDisk template on the Quenlor API",
                                       .passFieldErrors = false});
  if (serr) return {{}, serr};
  // An answer that is no template record is a failure, not a made image with empty fields.
  auto [tpl, terr] = peer::DecodeAnswer<VDiskTemplate>(res);
  if (terr) {
    ctx_.Log().Error(terr);
    return {{}, terr};
  }
  return {std::move(tpl), {}};
}

base::Result<VDisk> vDiskCtrl::RenameClusterVDisk(uint32_t clusterID, uint32_t id, const std::string& newName) {
  Started s;
  if (auto err = start(ctx_, clusterID, id, {10118125, 10118126, 10118127}, true, s)) return {{}, err};
  auto [res, serr] = peer::SendToController(
      ctx_, s.cluster,
      {.method = "PUT",
       .path = "api/vdisks/rename/" + std::to_string(s.row.QuenlorID) + "/name/" + peer::PathSegment(newName),
       .failureLog = "Failed to rename vDisk on cluster using port:",
       .undecodable = "Failed to rename vDisk on the Quenlor API", .passFieldErrors = false});
  if (serr) return {{}, serr};
  auto [rec, rerr] = peer::DecodeAnswer<VDisk>(res);
  if (rerr) return {{}, rerr};
  // The row is rewritten from the controller's answer, so the stored name is the one it reports
  // rather than `newName`, and the other fields are refreshed too.
  updateVDiskToDB(ctx_, s.row, clusterID, attachedInstanceID(ctx_, clusterID, rec), rec);
  return {serializeVDisk(s.row), {}};
}

// Returns the controller's records as they are and stores nothing, so ID and VMAttached hold the
// controller's numbers here.
base::Result<std::vector<VDisk>> vDiskCtrl::GetVDisksFromAPI(const db::Cluster& cluster) {
  auto [res, err] = SendPlain(ctx_, cluster,
                              {.method = "GET", .path = "api/vdisks",
                               .failureLog = "Failed to retrieve cluster's vDisks from port:",
                               .undecodable = "Failed to retrieve the data from API"});
  if (err) return {{}, err};
  return peer::DecodeListAnswer<VDisk>(res);
}

void vDiskCtrl::UpdateVDisksForCluster(const db::Cluster& cluster) {
  peer::Pull<db::VDisk, VDisk>(
      ctx_, cluster,
      {.path = "api/vdisks", .disabledLog = "cannot retrieve vDisks, cluster is disabled",
       .fetchFailureLog = "Failed to retrieve cluster's vDisks from port:",
       .failedLog = "failed to retrieve vDisks from API"},
      {.id = [](const VDisk& d) { return d.ID; },
       .fill = [this](db::VDisk& row, const db::Cluster& cl, const VDisk& rec) {
         // Only sets the row's fields, with no save of its own. The link is looked up afresh for
         // each record, so a VM whose instance is not stored yet leaves the row unlinked.
         fillVDisk(ctx_, row, cl.ID, attachedInstanceID(ctx_, cl.ID, rec), rec);
       }});
}

void UpdateVDisksForCluster(app::Context& ctx, const db::Cluster& cluster) {
  NewVDiskCtrl(ctx).UpdateVDisksForCluster(cluster);
}

}  // namespace models
