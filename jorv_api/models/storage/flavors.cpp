/*
 * Serves a cluster's flavors from database rows and creates or deletes them on the cluster's
 * controller. A creation is stored from the controller's answer, not from the request, and a
 * deletion removes the row only after the controller has agreed. The pull and the single save fill
 * a row through the same function, so a flavor is stored alike whichever way it arrives.
 */
#include "models/storage/flavors.hpp"

#include "peer/controller_call.hpp"
#include "json/jsonfields.hpp"

namespace models {

flavorCtrl NewFlavorCtrl(app::Context& ctx) { return flavorCtrl(ctx); }

namespace {

Flavor serializeFlavor(const db::Flavor& r) {
  // Filled by position, so the order must follow the fields of Flavor. Most values are plain
  // numbers, and a swapped pair could compile unnoticed.
  return Flavor{r.ID, r.Name, r.RootDiskInGB, r.ExtraDisk1InGB, r.ExtraDisk2InGB, r.MemoryMB, r.VCPUs, r.InUse,
                r.QuenlorID};
}

// Leaves the row's own ID alone, because updateFlavorToDB decides by it between inserting and
// updating. A field added to the stored flavor must be copied here to reach both creation and
// pull.
void fillFlavor(db::Flavor& row, const db::Cluster& cluster, const QuenlorFlavor& f) {
  row.QuenlorID = f.ID;
  row.ClusterID = cluster.ID;
  row.Name = f.Name;
  row.RootDiskInGB = f.RootDiskInGB;
  row.ExtraDisk1InGB = f.ExtraDisk1InGB;
  row.ExtraDisk2InGB = f.ExtraDisk2InGB;
  row.MemoryMB = f.MemoryMB;
  row.VCPUs = f.VCPUs;
  row.InUse = f.InUse;
}

}  // namespace

std::vector<Flavor> serializeFlavors(const std::vector<db::Flavor>& rows) {
  std::vector<Flavor> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(serializeFlavor(r));
  return out;
}

base::Error updateFlavorToDB(db::Handle& h, db::Flavor& row, const db::Cluster& cluster, const QuenlorFlavor& f) {
  fillFlavor(row, cluster, f);
  return row.ID == 0 ? row.Create(h) : row.Update(h);
}

std::vector<Flavor> flavorCtrl::GetClusterFlavors(uint32_t clusterID) {
  auto [rows, err] = db::GetFlavorsByClusterID(ctx_.DB(), clusterID);
  if (err && db::ReadFailed(err)) ctx_.Log().Error(err);
  // Any error gives an empty list. Only a failed read is logged, as a cluster without flavors is
  // an ordinary case.
  return serializeFlavors(err ? std::vector<db::Flavor>{} : rows);
}

// CallController is given the cluster ID with the two refusal codes, and the function passed to it
// turns the controller's answer into the served flavor.
base::Result<Flavor> flavorCtrl::AddClusterFlavor(uint32_t clusterID, const CreateFlavorOpts& opts) {
  return peer::CallController<Flavor>(
      ctx_, clusterID, {.notFoundCode = 10121101, .notConnectedCode = 10121102},
      {.method = "POST", .path = "api/flavors", .body = json::Dump(opts),
       .failureLog = "Failed to create flavor on cluster using port:",
       .undecodable = "Failed to create flavor on the Quenlor API"},
      [&](const db::Cluster& cl, const peer::Response& res) -> base::Result<Flavor> {
        auto [f, err] = peer::DecodeAnswer<QuenlorFlavor>(res);
        if (err) return {{}, err};
        // The stored values are the controller's; a row that could not be stored is a failure,
        // or the callers would go on with flavor 0.
        db::Flavor row;
        // The new row has ID 0, so it is inserted, and the record served below carries the ID it
        // got.
        if (auto serr = updateFlavorToDB(ctx_.DB(), row, cl, f)) return {{}, serr.WithStatus(500)};
        return {serializeFlavor(row), {}};
      });
}

base::Result<base::Empty> flavorCtrl::DeleteClusterFlavor(uint32_t clusterID, uint32_t flavorID) {
  auto [cluster, err] = peer::LoadCluster(ctx_, clusterID, {.notFoundCode = 10121108, .notConnectedCode = 10121109});
  if (err) return {{}, err};
  auto [row, ferr] = db::GetFlavorByClusterIDAndID(ctx_.DB(), clusterID, flavorID);
  if (ferr) {
    // A failed read leaves two log entries, its own error and the line below; a flavor that is not
    // there leaves only the second. The caller gets the same 404 for both.
    if (db::ReadFailed(ferr)) ctx_.Log().Error(ferr);
    ctx_.Log().Error("Flavor does not exist.");
    return {{}, errors::NewError(10121110, "Flavor not found.").WithStatus(404)};
  }
  // Held until the return, so the controller's deletion and the row's removal happen under one
  // lock.
  peer::ClusterLock lock(cluster.ID);
  // The controller's flavor ID is a number, unlike a datastore's, so it goes into the path as
  // plain digits: 12 gives "api/flavors/12".
  auto [res, serr] = peer::SendToController(ctx_, cluster,
                                      {.method = "DELETE", .path = "api/flavors/" + std::to_string(row.QuenlorID),
                                       .failureLog = "Failed to delete flavor on cluster using port:",
                                       .undecodable = "Failed to delete flavor on the Quenlor API"});
  // The row is still there after a refusal, so the deletion can be tried again.
  if (serr) return {{}, serr};
  // The flavor is already gone on the controller, so a failure to remove its row is logged and the
  // call still reports success.
  if (auto derr = row.Delete(ctx_.DB())) ctx_.Log().Error(derr);
  return {{}, {}};
}

// Flavors are matched by the controller's ID, not by name, and their values are copied with
// fillFlavor.
void flavorCtrl::UpdateFlavorsForCluster(const db::Cluster& cluster) {
  peer::Pull<db::Flavor, QuenlorFlavor>(
      ctx_, cluster,
      {.path = "api/flavors", .disabledLog = "cannot retrieve flavors, cluster is disabled",
       .fetchFailureLog = "Failed to retrieve cluster's flavors from port:",
       .failedLog = "failed to retrieve flavors from API"},
      {.id = [](const QuenlorFlavor& f) { return f.ID; }, .fill = fillFlavor});
}

void UpdateFlavorsForCluster(app::Context& ctx, const db::Cluster& cluster) {
  NewFlavorCtrl(ctx).UpdateFlavorsForCluster(cluster);
}

}  // namespace models
