// The routes of clusters built on AWS besides their build: the elastic IPs of a cluster, the EBS
// limits and the pre-check of planned clusters.
#include "handlers/handlers.hpp"
#include "models/aws_clusters/cluster_request.hpp"
#include "models/aws_clusters/public_ips.hpp"

namespace handlers {

// Handles the elastic IPs of a cluster, the EBS limits and the check of planned clusters by
// calling free functions of the models. The two IP routes check their input first, then look up
// the caller's role and pass it on with the cluster ID. The other two do not look up a role here.
Answer AllocatePublicIPCluster(app::Context& ctx, const web::Request& r) {
  auto id = PathID(ctx, r, "id", 10100125, "Provided Cluster ID is invalid.");
  if (!id.ok()) return FailQuietly(id.err);
  // A count, not an ID, but read with the same PathID, so it is parsed under the same rules and
  // has its own code, 10100126.
  auto n = PathID(ctx, r, "number_of_ips", 10100126, "Invalid Number of IPs field provided.");
  if (!n.ok()) return FailQuietly(n.err);
  auto role = CallerRole(ctx);
  if (!role.ok()) return FailQuietly(role.err);
  return Reply(ctx, models::AllocatePublicIPs(ctx, role.value, id.value, n.value), 200);
}

Answer ReleasePublicIPCluster(app::Context& ctx, const web::Request& r) {
  // The body is read before the path: a request bad in both gets 10100130, not 10100131.
  auto body = DecodeBody<models::ClusterPublicIPs>(ctx, r, 400, 10100130);
  if (!body.ok()) return FailQuietly(body.err);
  auto id = PathID(ctx, r, "id", 10100131, "Provided Cluster ID is invalid.");
  if (!id.ok()) return FailQuietly(id.err);
  auto role = CallerRole(ctx);
  if (!role.ok()) return FailQuietly(role.err);
  return Reply(ctx, models::ReleasePublicIPs(ctx, role.value, id.value, body.value.IPs), 200);
}

Answer GetEBSLimits(app::Context& ctx, const web::Request&) {
  // The limits come back as a plain value with no error, so they are wrapped with an empty one to
  // fit Reply.
  base::Result<models::EBSLimits> res{models::GetEBSLimits(ctx), {}};
  return Reply(ctx, res, 202);
}

Answer ValidateCreation(app::Context& ctx, const web::Request& r) {
  auto body = DecodeBody<models::ClusterParams>(ctx, r, 400, 10100152);
  if (!body.ok()) return FailQuietly(body.err);
  // Only the list of planned clusters is passed on; anything else in the decoded parameters is
  // ignored.
  return Reply(ctx, models::ValidateCreation(ctx, body.value.NewClustersInfrastructure), 200);
}

}  // namespace handlers
