// The flavor routes of a cluster: list, create, delete.
#include "handlers/handler.hpp"
#include "models/storage/flavors.hpp"

namespace handlers {

Answer GetClusterFlavors(app::Context& ctx, const web::Request& r) {
  auto cl = PathID(ctx, r, "cl_id", 10121103, "Provided Cluster ID is invalid.");
  if (!cl.ok()) return FailQuietly(cl.err);
  // The list comes without an error of its own, so an empty one is added to fit Reply.
  return Reply(ctx, base::Result<std::vector<models::Flavor>>{models::NewFlavorCtrl(ctx).GetClusterFlavors(cl.value), {}},
               200);
}

// The cluster ID is checked before the body is decoded, so a request with both wrong gets 10121104
// and its body is not looked at.
Answer AddClusterFlavor(app::Context& ctx, const web::Request& r) {
  auto cl = PathID(ctx, r, "cl_id", 10121104, "Provided Cluster ID is invalid.");
  if (!cl.ok()) return FailQuietly(cl.err);
  auto body = DecodeBody<models::CreateFlavorOpts>(ctx, r, 400, 10121105);
  if (!body.ok()) return FailQuietly(body.err);
  return Reply(ctx, models::NewFlavorCtrl(ctx).AddClusterFlavor(cl.value, body.value), 200);
}

// Cluster first, then flavor: each has its own code, 10121106 and 10121107, and the model is
// called only when both have parsed.
Answer DeleteClusterFlavor(app::Context& ctx, const web::Request& r) {
  auto cl = PathID(ctx, r, "cl_id", 10121106, "Provided Cluster ID is invalid.");
  if (!cl.ok()) return FailQuietly(cl.err);
  auto id = PathID(ctx, r, "id", 10121107, "Invalid Flavor ID provided.");
  if (!id.ok()) return FailQuietly(id.err);
  return Reply(ctx, models::NewFlavorCtrl(ctx).DeleteClusterFlavor(cl.value, id.value), 204);
}

}  // namespace handlers
