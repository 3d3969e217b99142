// The image routes: a resource group's usable images, a cluster's images, one image, its
// deletion and its download on the cluster.
#include "handlers/handler.hpp"
#include "models/storage/images.hpp"

namespace handlers {

// The caller's role is settled before the resource group is read, so a failed role lookup is
// reported even when the group ID is also bad. The role goes to the model together with the group.
Answer GetImages(app::Context& ctx, const web::Request& r) {
  auto caller = CallerRole(ctx, true);
  if (!caller.ok()) return Fail(ctx, caller.err);
  const std::string& role = caller.value;
  auto rg = PathID(ctx, r, "rg", 10101107, "Provided Resource Group ID is invalid.");
  if (!rg.ok()) return FailQuietly(rg.err);
  return Reply(ctx, models::NewImageCtrl(ctx).GetAllByResourceGroup(rg.value, role), 200);
}

Answer GetImagesFromCluster(app::Context& ctx, const web::Request& r) {
  auto id = PathID(ctx, r, "id", 10101107, "Provided Cluster ID is invalid.");
  if (!id.ok()) return FailQuietly(id.err);
  std::string state = r.Query("state");
  // An empty state passes and goes to the model as it is. Otherwise the match is exact and case
  // counts: "enabled" passes, "Enabled" is refused with 10101116.
  if (!state.empty() && state != "enabled" && state != "disabled")
    return Fail(ctx, errors::Refuse(400, 10101116, "Invalid state for image."));
  return Reply(ctx, models::NewImageCtrl(ctx).GetAllImagesByClusterAndImageStatus(id.value, state), 200);
}

// A bad cluster ID gives 10101107, as it does in GetImagesFromCluster; a bad image ID gives
// 10101117, as in DownloadImageFromCluster.
Answer GetImageFromCluster(app::Context& ctx, const web::Request& r) {
  auto id = PathID(ctx, r, "id", 10101107, "Provided Cluster ID is invalid.");
  if (!id.ok()) return FailQuietly(id.err);
  auto image = PathID(ctx, r, "image_id", 10101117, "Invalid Image ID provided.");
  if (!image.ok()) return FailQuietly(image.err);
  return Reply(ctx, models::NewImageCtrl(ctx).GetImageByCluster(id.value, image.value), 200);
}

Answer DeleteImageFromCluster(app::Context& ctx, const web::Request& r) {
  auto id = PathID(ctx, r, "id", 10101109, "Cluster not found.");
  if (!id.ok()) return FailQuietly(id.err);
  auto image = PathID(ctx, r, "image_id", 10101123, "Invalid Image ID provided.");
  if (!image.ok()) return FailQuietly(image.err);
  // The image ID goes first here and the cluster ID second, while the download passes the cluster
  // first. The 202 tells the client that the request was accepted, not that the work is finished.
  return Reply(ctx, models::NewImageCtrl(ctx).DeleteImageFromCluster(image.value, id.value), 202);
}

Answer DownloadImageFromCluster(app::Context& ctx, const web::Request& r) {
  auto id = PathID(ctx, r, "id", 10101125, "Provided Cluster ID is invalid.");
  if (!id.ok()) return FailQuietly(id.err);
  auto image = PathID(ctx, r, "image_id", 10101117, "Invalid Image ID provided.");
  if (!image.ok()) return FailQuietly(image.err);
  return Reply(ctx, models::NewImageCtrl(ctx).DownloadImageFromCluster(id.value, image.value), 202);
}

}  // namespace handlers
