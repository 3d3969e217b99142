// The external DHCP subnet routes of a cluster (all admin-only).
#include "handlers/handler.hpp"
#include "models/resource_groups/dhcp_subnets.hpp"

namespace handlers {

namespace {
// The texts are shared, but each route passes its own code, so the code tells which route refused
// the ID.
constexpr const char* kBadCluster = "Provided Cluster ID is invalid.";
constexpr const char* kBadSubnet = "Invalid DHCP Subnet ID provided.";
}  // namespace

Answer GetClusterDHCPSubnets(app::Context& ctx, const web::Request& r) {
  auto cl = PathID(ctx, r, "cl_id", 10130101, kBadCluster);
  if (!cl.ok()) return FailQuietly(cl.err);
  return Reply(ctx, models::DHCPSubnetCtrl(ctx).GetClusterDHCPSubnets(cl.value), 200);
}

// The cluster ID is checked first, so with both IDs bad the caller sees 10130102. The controller
// gets both, not the subnet ID alone.
Answer GetClusterDHCPSubnet(app::Context& ctx, const web::Request& r) {
  auto cl = PathID(ctx, r, "cl_id", 10130102, kBadCluster);
  if (!cl.ok()) return FailQuietly(cl.err);
  auto id = PathID(ctx, r, "id", 10130103, kBadSubnet);
  if (!id.ok()) return FailQuietly(id.err);
  return Reply(ctx, models::DHCPSubnetCtrl(ctx).GetClusterDHCPSubnet(cl.value, id.value), 200);
}

// With a bad body and a bad cluster ID the caller gets the body's code, 10130111. Success answers
// 200, not 201.
Answer AddClusterDHCPSubnet(app::Context& ctx, const web::Request& r) {
  // The body is read before the path variable.
  auto body = DecodeBody<models::DHCPSubnetOpts>(ctx, r, 400, 10130111);
  if (!body.ok()) return FailQuietly(body.err);
  auto cl = PathID(ctx, r, "cl_id", 10130112, kBadCluster);
  if (!cl.ok()) return FailQuietly(cl.err);
  return Reply(ctx, models::DHCPSubnetCtrl(ctx).AddClusterDhcpSubnet(cl.value, body.value), 200);
}

// Takes both IDs in the same order as the single read, but with its own codes, 10130106 and
// 10130107. Success answers 204.
Answer DeleteClusterDHCPSubnet(app::Context& ctx, const web::Request& r) {
  auto cl = PathID(ctx, r, "cl_id", 10130106, kBadCluster);
  if (!cl.ok()) return FailQuietly(cl.err);
  auto id = PathID(ctx, r, "id", 10130107, kBadSubnet);
  if (!id.ok()) return FailQuietly(id.err);
  return Reply(ctx, models::DHCPSubnetCtrl(ctx).DeleteClusterDHCPSubnet(cl.value, id.value), 204);
}

}  // namespace handlers
