// The node disk routes of a cluster: its disks, its and a node's unconfigured disks, one
// initialised disk, and the initialisation of a disk.
#include "handlers/handler.hpp"
#include "app/http_helpers.hpp"
#include "models/storage/disks.hpp"

namespace handlers {

namespace {

// Adapts the list calls, whose results carry no error, to Reply by pairing the value with an empty
// error. The value is taken by copy and moved on, so passing a temporary list does not copy its
// elements.
template <class T>
Answer Listed(const app::Context& ctx, T value) {
  return Reply(ctx, base::Result<T>{std::move(value), {}}, 200);
}

}  // namespace

Answer GetClusterDisks(app::Context& ctx, const web::Request& r) {
  auto id = PathID(ctx, r, "id", 10122101, "Provided Cluster ID is invalid.");
  if (!id.ok()) return FailQuietly(id.err);
  // Only the exact text "true" turns this on; "1", "TRUE" or an empty value leave it off, and none
  // of them is refused.
  bool all = r.Query("include_uninitialized_disks") == "true";
  return Listed(ctx, models::NewDiskCtrl(ctx).GetClusterDisks(id.value, all));
}

Answer GetUnconfiguredDisks(app::Context& ctx, const web::Request& r) {
  auto id = PathID(ctx, r, "id", 10122102, "Provided Cluster ID is invalid.");
  if (!id.ok()) return FailQuietly(id.err);
  // The same model call serves the whole cluster and a single node: std::nullopt here stands for
  // no node, where GetNodeUnconfiguredDisks passes the node's ID.
  return Listed(ctx, models::NewDiskCtrl(ctx).GetUnconfiguredDisks(id.value, std::nullopt));
}

Answer GetNodeUnconfiguredDisks(app::Context& ctx, const web::Request& r) {
  auto id = PathID(ctx, r, "id", 10122103, "Provided Cluster ID is invalid.");
  if (!id.ok()) return FailQuietly(id.err);
  auto node = PathID(ctx, r, "node_id", 10122104, "Provided Node ID is invalid.");
  if (!node.ok()) return FailQuietly(node.err);
  return Listed(ctx, models::NewDiskCtrl(ctx).GetUnconfiguredDisks(id.value, node.value));
}

Answer GetInitializedDisk(app::Context& ctx, const web::Request& r) {
  auto id = PathID(ctx, r, "id", 10122111, "Provided Cluster ID is invalid.");
  if (!id.ok()) return FailQuietly(id.err);
  auto disk = PathID(ctx, r, "disk_id", 10122112, "Invalid disk ID provided.");
  if (!disk.ok()) return FailQuietly(disk.err);
  return Reply(ctx, models::NewDiskCtrl(ctx).GetInitializedDisk(id.value, disk.value), 200);
}

// The parameters are checked in the order cluster, node, disk, and the first bad one decides the
// code. The model takes them in another order, cluster, disk, node group.
Answer InitialiseDisk(app::Context& ctx, const web::Request& r) {
  auto id = PathID(ctx, r, "id", 10122105, "Provided Cluster ID is invalid.");
  if (!id.ok()) return FailQuietly(id.err);
  // The node is named by its group ID, a text: only a missing one is refused.
  auto [group, gerr] = app::GetStringParam(r, "node_id");
  // Whatever error the lookup gave is replaced by this fixed refusal, so the client sees the same
  // code and text form as for the other parameters.
  if (gerr) return Fail(ctx, errors::Refuse(400, 10122106, "Provided Node ID is invalid."));
  auto disk = PathID(ctx, r, "disk_id", 10122107, "Invalid disk ID provided.");
  if (!disk.ok()) return FailQuietly(disk.err);
  return Reply(ctx, models::NewDiskCtrl(ctx).InitialiseDisk(id.value, disk.value, group), 200);
}

}  // namespace handlers
