// The cluster network routes (all admin-only): list, one network, its addresses and VIFs,
// creation, change, deletion and the controller's own network settings.
#include "handlers/handler.hpp"
#include "models/resource_groups/networks.hpp"

namespace handlers {

namespace {
// Both texts serve several routes; the numeric code beside them is what differs from route to
// route, so a new route needs codes of its own.
constexpr const char* kBadCluster = "Provided Cluster ID is invalid.";
constexpr const char* kBadNetwork = "Invalid Network ID provided.";
}  // namespace

Answer GetClusterNetworks(app::Context& ctx, const web::Request& r) {
  auto cl = PathID(ctx, r, "cl_id", 10116104, kBadCluster);
  if (!cl.ok()) return FailQuietly(cl.err);
  // The controller returns a plain list with no error beside it. Wrapping it with an empty error
  // lets it go through Reply like the other results.
  base::Result<std::vector<nlohmann::ordered_json>> res{models::NetworkCtrl(ctx).GetClusterNetworks(cl.value), {}};
  return Reply(ctx, res, 200);
}

// The body is decoded before the path is read, so a request wrong in both gets 10116113 and not
// 10116107. Swapping the steps would change the code clients see.
Answer AddClusterNetworks(app::Context& ctx, const web::Request& r) {
  auto body = DecodeBody<models::NetworkOpts>(ctx, r, 400, 10116113);
  if (!body.ok()) return FailQuietly(body.err);
  auto cl = PathID(ctx, r, "cl_id", 10116107, kBadCluster);
  if (!cl.ok()) return FailQuietly(cl.err);
  return Reply(ctx, models::NetworkCtrl(ctx).AddClusterNetwork(cl.value, body.value), 200);
}

// The cluster is checked before the network, so two bad IDs give 10116106. Both are handed on,
// cluster first.
Answer GetClusterNetwork(app::Context& ctx, const web::Request& r) {
  auto cl = PathID(ctx, r, "cl_id", 10116106, kBadCluster);
  if (!cl.ok()) return FailQuietly(cl.err);
  auto id = PathID(ctx, r, "id", 10116105, kBadNetwork);
  if (!id.ok()) return FailQuietly(id.err);
  return Reply(ctx, models::NetworkCtrl(ctx).GetClusterNetwork(cl.value, id.value), 200);
}

// Three inputs are checked in the order body, cluster, network, with codes 10116114, 10116115 and
// 10116116. It decodes the same NetworkOpts type as the creation, so a field added to that type
// reaches both routes.
Answer EditClusterNetwork(app::Context& ctx, const web::Request& r) {
  auto body = DecodeBody<models::NetworkOpts>(ctx, r, 400, 10116114);
  if (!body.ok()) return FailQuietly(body.err);
  auto cl = PathID(ctx, r, "cl_id", 10116115, kBadCluster);
  if (!cl.ok()) return FailQuietly(cl.err);
  auto id = PathID(ctx, r, "id", 10116116, kBadNetwork);
  if (!id.ok()) return FailQuietly(id.err);
  return Reply(ctx, models::NetworkCtrl(ctx).EditClusterNetwork(cl.value, id.value, body.value), 200);
}

// Success answers 204, while creation and change answer 200.
Answer DeleteClusterNetwork(app::Context& ctx, const web::Request& r) {
  auto cl = PathID(ctx, r, "cl_id", 10116108, kBadCluster);
  if (!cl.ok()) return FailQuietly(cl.err);
  auto id = PathID(ctx, r, "id", 10116109, kBadNetwork);
  if (!id.ok()) return FailQuietly(id.err);
  return Reply(ctx, models::NetworkCtrl(ctx).DeleteClusterNetwork(cl.value, id.value), 204);
}

Answer GetClusterNetworkIPs(app::Context& ctx, const web::Request& r) {
  auto cl = PathID(ctx, r, "cl_id", 10116123, kBadCluster);
  if (!cl.ok()) return FailQuietly(cl.err);
  auto id = PathID(ctx, r, "id", 10116124, kBadNetwork);
  if (!id.ok()) return FailQuietly(id.err);
  return Reply(ctx, models::NetworkCtrl(ctx).GetClusterNetworkIPs(cl.value, id.value), 200);
}

// Follows the same steps as the address list: cluster ID, network ID, then one controller call
// whose error or value Reply turns into the answer.
Answer GetClusterNetworkVifs(app::Context& ctx, const web::Request& r) {
  auto cl = PathID(ctx, r, "cl_id", 10116128, kBadCluster);
  if (!cl.ok()) return FailQuietly(cl.err);
  auto id = PathID(ctx, r, "id", 10116129, kBadNetwork);
  if (!id.ok()) return FailQuietly(id.err);
  return Reply(ctx, models::NetworkCtrl(ctx).GetClusterNetworkVifs(cl.value, id.value), 200);
}

Answer GetControllerNetwork(app::Context& ctx, const web::Request& r) {
  // The cluster's path variable is called "id" here, not "cl_id" as in the other routes of this
  // file; the name must match the route's pattern.
  auto cl = PathID(ctx, r, "id", 10116132, kBadCluster);
  if (!cl.ok()) return FailQuietly(cl.err);
  return Reply(ctx, models::NetworkCtrl(ctx).GetControllerNetwork(cl.value), 200);
}

}  // namespace handlers
