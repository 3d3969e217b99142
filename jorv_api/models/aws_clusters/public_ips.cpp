/*
 * Allocates and releases a cluster's public addresses directly at EC2, writing no database rows.
 * Both entry points first fetch the server's UUID, then go through clusterEC2, which loads the
 * cluster row, checks the caller's role and makes the client for the cluster's region and
 * execution provider. The cluster ID and that UUID are passed along when addresses are allocated
 * and again when they are listed, so a release can tell the cluster's own addresses from others.
 */
#include "models/aws_clusters/public_ips.hpp"

#include <algorithm>

#include "app/mode.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "errors/errors.hpp"
#include "models/accounts/permissions.hpp"
#include "peer/aws/aws_ctrl.hpp"
#include "models/clusters/info.hpp"
#include "db/accounts/role.hpp"
#include "peer/aws/net_utils.hpp"

namespace models {

namespace {


// Administrators reach every cluster; any other role only one in whose resource groups it holds
// a permission.
bool mayUseCluster(app::Context& ctx, const std::string& role, uint32_t clusterID) {
  if (db::IsAdminRole(role)) return true;
  auto [groups, err] = db::GetResourceGroupsFromCluster(ctx.DB(), clusterID);
  // Groups that cannot be read count as no permission.
  if (err) return false;
  return std::any_of(groups.begin(), groups.end(), [&](const auto& g) { return HasPermissionAtRG(role, g.ID); });
}

// The optional lets an error result be built without a client. After a result without error ec2 is
// set, so callers test only err before they dereference it.
struct ClusterEC2 {
  db::Cluster row;
  std::optional<peer::ec2Ctrl> ec2;
};

// The cluster row (404 with notFound when there is none, or when the caller may not use it)
// and its EC2 client (500 with noEC2 when it cannot be made, also for a cluster that has no
// execution provider).
base::Result<ClusterEC2> clusterEC2(app::Context& ctx, const std::string& role, uint32_t clusterID,
                                    int64_t notFound, int64_t noEC2) {
  auto [row, err] = db::GetCluster(ctx.DB(), clusterID);
  // A missing row and a cluster the role may not use give the same 404, so the answer does not
  // reveal that the cluster exists.
  if (err || !mayUseCluster(ctx, role, clusterID)) {
    if (err) ctx.Log().Error(err);
    return {{}, errors::Refuse(404, notFound, "Cluster not found.")};
  }
  // The provider ID is optional and is dereferenced just below, so this test has to come first.
  if (!row.ExecutionProviderID) {
    ctx.Log().Error("The cluster has no execution provider");
    return {{}, errors::Refuse(500, noEC2, "Cannot initialize EC2 service.")};
  }
  auto [ec2, eerr] = peer::NewEC2Ctrl(ctx, row.Region, *row.ExecutionProviderID);
  if (eerr) {
    ctx.Log().Error(eerr);
    return {{}, errors::Refuse(500, noEC2, "Cannot initialize EC2 service.")};
  }
  return {ClusterEC2{std::move(row), std::move(ec2)}, {}};
}

}  // namespace

base::Result<std::vector<std::string>> AllocatePublicIPs(app::Context& ctx, const std::string& role,
                                                         uint32_t clusterID, int64_t count) {
  // A count equal to the maximum still passes.
  if (count > ctx.Conf().MaxPublicIPsPerRequest) {
    ctx.Log().Error("At most ", ctx.Conf().MaxPublicIPsPerRequest, " public IPs may be allocated at once");
    return {{}, errors::Refuse(400, 10100126, "Invalid Number of IPs field provided.")};
  }
  auto [uuid, uerr] = ServerUUIDSource()(ctx);
  if (uerr) {
    ctx.Log().Error(uerr);
    return {{}, errors::Refuse(500, 10127105, "JorvUUID does not exist. It can be created.")};
  }
  std::vector<std::string> out;
  // Zero or a negative count ends here with an empty list, before the cluster or the role is
  // looked at.
  if (count <= 0) return {out, {}};
  auto [c, err] = clusterEC2(ctx, role, clusterID, 10100127, 10100128);
  if (err) return {{}, err};
  for (int64_t i = 0; i < count; ++i) {
    auto [ip, aerr] = c.ec2->AllocatePublicIP(std::to_string(clusterID), uuid);
    if (aerr) {
      ctx.Log().Error(aerr);
      return {{}, errors::Refuse(500, 10100129, "Cannot Allocate public IPs. Error: " + aerr.Text())};
    }
    out.push_back(ip);
  }
  return {std::move(out), {}};
}

base::Result<base::Empty> ReleasePublicIPs(app::Context& ctx, const std::string& role, uint32_t clusterID,
                                           const std::vector<std::string>& ips) {
  // An empty list succeeds without a UUID, a cluster or a permission being needed.
  if (ips.empty()) return {{}, {}};
  auto [uuid, uerr] = ServerUUIDSource()(ctx);
  if (uerr) {
    ctx.Log().Error(uerr);
    return {{}, errors::Refuse(500, 10127105, "JorvUUID does not exist. It can be created.")};
  }
  auto [c, err] = clusterEC2(ctx, role, clusterID, 10100132, 10100133);
  if (err) return {{}, err};
  // The cluster's own addresses, without the controller's: that one is the cluster's way in and
  // goes only with the cluster.
  auto [own, lerr] = c.ec2->GetPublicIPs(std::to_string(clusterID), uuid, c.row.QuenlorIP);
  if (lerr) return {{}, errors::Refuse(500, 10100134, "Cannot Release public IPs. Error: " + lerr.Text())};
  // Each address is checked just before its own release. With {A, B, X}, where X is not the
  // cluster's, A and B are already released when X ends the run with 422.
  for (const auto& ip : ips) {
    if (std::find(own.begin(), own.end(), ip) == own.end()) {
      // The controller's address was left out of the list above, so it fails the same lookup as a
      // foreign one; this comparison only picks the fitting message.
      std::string why = ip == c.row.QuenlorIP ? "the address " + ip + " is the cluster controller's own"
                                              : "the address " + ip + " does not belong to the cluster";
      ctx.Log().Error(why);
      return {{}, errors::Refuse(422, 10100134, "Cannot Release public IPs. Error: " + why)};
    }
    auto [_, rerr] = c.ec2->ReleasePublicIP(ip);
    if (rerr) {
      ctx.Log().Error(rerr);
      return {{}, errors::Refuse(500, 10100134, "Cannot Release public IPs. Error: " + rerr.Text())};
    }
  }
  return {{}, {}};
}

}  // namespace models
