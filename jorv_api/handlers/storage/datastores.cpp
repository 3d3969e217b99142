// The datastore routes of a cluster: list, one, its disks, create, edit, delete.
#include "handlers/handler.hpp"
#include "models/storage/datastores.hpp"

namespace handlers {

namespace {

constexpr const char* kBadCluster = "Provided Cluster ID is invalid.";
constexpr const char* kBadDatastore = "Invalid Datastore ID provided.";

// The cluster and datastore IDs of the routes of one datastore.
struct IDs {
  // readIDs fills these by position, so the order cluster, datastore must stay: both are plain
  // numbers and a swap would still compile.
  uint32_t cluster = 0, datastore = 0;
};
// Stops at the first ID that fails, so two bad IDs give one error, the cluster's. The codes are
// parameters so that a bad ID can be told apart by route: a bad cluster gives 10117112 on an edit
// and 10117106 on a delete. On failure the value holds zeros and must not be used.
base::Result<IDs> readIDs(const app::Context& ctx, const web::Request& r, int64_t clusterCode, int64_t idCode) {
  auto cl = PathID(ctx, r, "cl_id", clusterCode, kBadCluster);
  if (!cl.ok()) return {{}, cl.err};
  auto id = PathID(ctx, r, "id", idCode, kBadDatastore);
  if (!id.ok()) return {{}, id.err};
  return {{cl.value, id.value}, {}};
}

}  // namespace

Answer GetClusterDatastores(app::Context& ctx, const web::Request& r) {
  auto cl = PathID(ctx, r, "cl_id", 10117101, kBadCluster);
  if (!cl.ok()) return FailQuietly(cl.err);
  // Created after the ID has passed, so a refused request never reaches it, and alive until the
  // return, so it spans both the model's read and the building of the answer.
  AnswerGate gate;
  using List = std::vector<models::Datastore>;
  // The model returns a bare list with no error beside it. It is wrapped in a Result with an empty
  // error because Reply takes a Result.
  return Reply(ctx, base::Result<List>{models::NewDatastoreCtrl(ctx).GetClusterDatastores(cl.value), {}}, 200);
}

Answer GetClusterDatastore(app::Context& ctx, const web::Request& r) {
  auto ids = readIDs(ctx, r, 10117102, 10117103);
  if (!ids.ok()) return FailQuietly(ids.err);
  return Reply(ctx, models::NewDatastoreCtrl(ctx).GetClusterDatastore(ids.value.cluster, ids.value.datastore), 200);
}

// Answers a bad ID with the same two codes as GetClusterDatastore, so the code alone does not tell
// which of the two routes refused.
Answer GetClusterDatastoreDisks(app::Context& ctx, const web::Request& r) {
  auto ids = readIDs(ctx, r, 10117102, 10117103);
  if (!ids.ok()) return FailQuietly(ids.err);
  return Reply(ctx, models::NewDatastoreCtrl(ctx).GetClusterDatastoreDisks(ids.value.cluster, ids.value.datastore),
               200);
}

// The body is judged before the cluster ID: with both wrong the answer carries 10117117.
Answer AddClusterDatastore(app::Context& ctx, const web::Request& r) {
  auto body = DecodeBody<models::DatastoreOpts>(ctx, r, 400, 10117117);
  if (!body.ok()) return FailQuietly(body.err);
  auto cl = PathID(ctx, r, "cl_id", 10117118, kBadCluster);
  if (!cl.ok()) return FailQuietly(cl.err);
  return Reply(ctx, models::NewDatastoreCtrl(ctx).AddClusterDatastore(cl.value, body.value), 200);
}

Answer EditClusterDatastore(app::Context& ctx, const web::Request& r) {
  auto body = DecodeBody<models::EditDatastoreOpts>(ctx, r, 400, 10117111);
  if (!body.ok()) return FailQuietly(body.err);
  auto ids = readIDs(ctx, r, 10117112, 10117113);
  if (!ids.ok()) return FailQuietly(ids.err);
  return Reply(ctx,
               models::NewDatastoreCtrl(ctx).EditClusterDatastore(ids.value.cluster, ids.value.datastore, body.value),
               200);
}

Answer DeleteClusterDatastore(app::Context& ctx, const web::Request& r) {
  auto ids = readIDs(ctx, r, 10117106, 10117107);
  if (!ids.ok()) return FailQuietly(ids.err);
  return Reply(ctx, models::NewDatastoreCtrl(ctx).DeleteClusterDatastore(ids.value.cluster, ids.value.datastore), 204);
}

}  // namespace handlers
