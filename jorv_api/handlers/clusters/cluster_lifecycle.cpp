// The routes that delete, reset, initialise and join whole clusters.
#include "handlers/handler.hpp"
#include "models/clusters/cluster_delete.hpp"
#include "models/clusters/cluster_lifecycle.hpp"

namespace handlers {

// Deletes, resets, initialises and migrates whole clusters by passing checked IDs to free
// functions of the models. No role is looked up here and none is handed on. Input is parsed
// completely before the model is called, which matters because these operations change whole
// clusters.
Answer DeleteCluster(app::Context& ctx, const web::Request& r) {
  auto id = PathID(ctx, r, "id", 10100136, "Provided Cluster ID is invalid.");
  if (!id.ok()) return FailQuietly(id.err);
  return Reply(ctx, models::DeleteCluster(ctx, id.value), 204);
}

Answer ClusterFactoryReset(app::Context& ctx, const web::Request& r) {
  auto id = PathID(ctx, r, "id", 10100168, "Provided Cluster ID is invalid.");
  if (!id.ok()) return FailQuietly(id.err);
  // Only the error of the result is used; any value it holds is not sent.
  auto res = models::ClusterFactoryReset(ctx, id.value);
  if (res.err) return Fail(ctx, res.err);
  // The reset goes on in the background; the answer carries no record.
  return Answer::JSON(202, "null");
}

Answer InitializeCluster(app::Context& ctx, const web::Request& r) {
  // The body comes before the path ID, so a request bad in both gets 10100179 and not 10100180.
  auto body = DecodeBody<models::InitializeClusterOpts>(ctx, r, 400, 10100179);
  if (!body.ok()) return FailQuietly(body.err);
  auto id = PathID(ctx, r, "id", 10100180, "Provided Cluster ID is invalid.");
  if (!id.ok()) return FailQuietly(id.err);
  return Reply(ctx, models::InitializeCluster(ctx, body.value, id.value), 204);
}

Answer GetMigratableClusters(app::Context& ctx, const web::Request& r) {
  auto id = PathID(ctx, r, "migrated_cl_id", 10100187, "Provided Cluster ID is invalid.");
  if (!id.ok()) return FailQuietly(id.err);
  return Reply(ctx, models::GetMigratableClusters(ctx, id.value), 200);
}

Answer MigrateCluster(app::Context& ctx, const web::Request& r) {
  // The two IDs have separate codes though the message is the same: 10100169 points to the
  // migrated cluster, 10100170 to the destination.
  auto migrated = PathID(ctx, r, "migrated_cl_id", 10100169, "Provided Cluster ID is invalid.");
  if (!migrated.ok()) return FailQuietly(migrated.err);
  auto dest = PathID(ctx, r, "destination_cl_id", 10100170, "Provided Cluster ID is invalid.");
  if (!dest.ok()) return FailQuietly(dest.err);
  // The migrated cluster goes first, the destination second. Both have the same type, so the
  // compiler would not notice a swap that turns the migration round.
  return Reply(ctx, models::MigrateCluster(ctx, migrated.value, dest.value), 204);
}

}  // namespace handlers
