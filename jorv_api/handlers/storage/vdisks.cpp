// The virtual disk routes of a cluster: list, one, delete, snapshot, image from disk, rename.
#include "handlers/handler.hpp"
#include "app/http_helpers.hpp"
#include "models/storage/vdisks.hpp"

namespace handlers {

namespace {

// These texts are shared by the routes below; it is the numeric code beside them that differs from
// route to route.
constexpr const char* kBadCluster = "Provided Cluster ID is invalid.";
constexpr const char* kBadVDisk = "Invalid vDisk ID provided.";

// A served vdisk leaves out its empty optional texts, so it is written through its own JSON.
Answer Served(const app::Context& ctx, const base::Result<models::VDisk>& res, int status) {
  if (res.err) return Fail(ctx, res.err);
  return Answer::JSON(status, models::VDiskJSON(res.value).dump());
}

// Set by position in readIDs, cluster before vdisk. The zeros are what a failed read carries.
struct IDs {
  uint32_t cluster = 0, vdisk = 0;
};
// Returns at the first ID that does not parse, so the vdisk ID is not examined when the cluster ID
// is bad. Callers must test ok() before using the pair. The route supplies both codes: a bad vdisk
// gives 10118104 when one disk is read and 10118123 on a rename.
base::Result<IDs> readIDs(const app::Context& ctx, const web::Request& r, int64_t clusterCode, int64_t idCode) {
  auto cl = PathID(ctx, r, "cl_id", clusterCode, kBadCluster);
  if (!cl.ok()) return {{}, cl.err};
  auto id = PathID(ctx, r, "id", idCode, kBadVDisk);
  if (!id.ok()) return {{}, id.err};
  return {{cl.value, id.value}, {}};
}

}  // namespace

Answer GetClusterVDisks(app::Context& ctx, const web::Request& r) {
  auto cl = PathID(ctx, r, "cl_id", 10118101, kBadCluster);
  if (!cl.ok()) return FailQuietly(cl.err);
  // Comes after the ID check and lives until the return, so both the model's read and the writing
  // of the JSON happen while it exists.
  AnswerGate gate;
  // Written through VDisksJSON and not Reply, as Served does for a single disk. The model's list
  // has no error to test.
  return Answer::JSON(200, models::VDisksJSON(models::NewVDiskCtrl(ctx).GetClusterVDisks(cl.value)).dump());
}

Answer GetClusterVDisk(app::Context& ctx, const web::Request& r) {
  auto ids = readIDs(ctx, r, 10118103, 10118104);
  if (!ids.ok()) return FailQuietly(ids.err);
  return Served(ctx, models::NewVDiskCtrl(ctx).GetClusterVDisk(ids.value.cluster, ids.value.vdisk), 200);
}

Answer DeleteClusterVDisk(app::Context& ctx, const web::Request& r) {
  auto ids = readIDs(ctx, r, 10118105, 10118105);
  if (!ids.ok()) return FailQuietly(ids.err);
  return Reply(ctx, models::NewVDiskCtrl(ctx).DeleteClusterVDisk(ids.value.cluster, ids.value.vdisk), 204);
}

// Needs three IDs, checked in the order cluster, vdisk, datastore. With a good pair and a bad
// datastore the answer is 10118111 and no snapshot is asked for.
Answer CreateClusterVDiskSnapshot(app::Context& ctx, const web::Request& r) {
  auto ids = readIDs(ctx, r, 10118109, 10118110);
  if (!ids.ok()) return FailQuietly(ids.err);
  auto ds = PathID(ctx, r, "datastore_id", 10118111, "Invalid Datastore ID provided.");
  if (!ds.ok()) return FailQuietly(ds.err);
  return Served(ctx, models::NewVDiskCtrl(ctx).CreateClusterVDiskSnapshot(ids.value.cluster, ids.value.vdisk, ds.value),
                202);
}

// The body is decoded before the IDs, so 10118118 wins over 10118116 and 10118117. The model gets
// the two body fields one by one, location before image name.
Answer CreateClusterVDiskTemplate(app::Context& ctx, const web::Request& r) {
  auto body = DecodeBody<models::CreateTemplateOpts>(ctx, r, 400, 10118118);
  if (!body.ok()) return FailQuietly(body.err);
  auto ids = readIDs(ctx, r, 10118116, 10118117);
  if (!ids.ok()) return FailQuietly(ids.err);
  return Reply(ctx,
               models::NewVDiskCtrl(ctx).CreateClusterVDiskTemplate(ids.value.cluster, ids.value.vdisk,
                                                                    body.value.Location, body.value.ImageName),
               202);
}

Answer RenameClusterVDisk(app::Context& ctx, const web::Request& r) {
  auto ids = readIDs(ctx, r, 10118122, 10118123);
  if (!ids.ok()) return FailQuietly(ids.err);
  auto [name, nerr] = app::GetStringParam(r, "new_name");
  // The lookup's own error is dropped for a fixed refusal with this route's code. Only a failed
  // lookup is refused here; a name that was found goes to the model unchanged.
  if (nerr) return Fail(ctx, errors::Refuse(400, 10118124, "Invalid vDisk name field provided."));
  return Served(ctx, models::NewVDiskCtrl(ctx).RenameClusterVDisk(ids.value.cluster, ids.value.vdisk, name), 200);
}

}  // namespace handlers
