/*
 * Asks cluster controllers to refresh external DHCP addresses, either for one cluster or for the
 * enabled clusters where a role may use a resource group. Both paths end in one helper that
 * returns transport failures as errors and HTTP statuses as plain values. The single-cluster path
 * turns that result into the caller's answer; the bulk path runs on a background job and can only
 * log it.
 */
#include "models/instances/dhcp_refresh.hpp"

#include <set>

#include "app/jobs.hpp"
#include "peer/connection.hpp"
#include "db/clusters/cluster.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "models/accounts/permissions.hpp"
#include "errors/errors.hpp"

namespace models {

namespace {

constexpr const char* kPath = "api/instances/refresh_external_dhcp_ips";

// The controller call; the answer's status, or the transport failure.
base::Result<int> SendRefresh(app::Context& ctx, uint32_t port) {
  auto& conn = ctx.Controller();
  auto request = conn.HttpRequestRetry("PUT", kPath, port, std::nullopt);
  auto [res, err] = conn.GetResponseRetry(request, port);
  if (err || !res) {
    ctx.Log().Error("Failed to connect with Quenlor on port:", port);
    return {{}, err ? err : base::Error("no answer from the cluster controller")};
  }
  if (!res->OK())
    ctx.Log().Error("Failed to refresh DHCP IPs on the Quenlor API on cluster using port:", port,
                    " with http error code:", res->StatusCode);
  // A status outside 2xx is still a value, not an error: a 503 comes back as 503 with no error
  // set, so callers must test the status themselves.
  return {res->StatusCode, {}};
}

}  // namespace

base::Result<DHCPRefreshAnswer> RefreshInstanceClusterExternalDHCPIPs(app::Context& ctx, uint32_t clusterID) {
  auto [cl, err] = db::GetCluster(ctx.DB(), clusterID);
  if (err || cl.Name.empty()) {
    ctx.Log().Error("Cluster does not exist.");
    return {{}, errors::NewError(10109388, "Cluster not found.").WithStatus(404)};
  }
  if (cl.State() != db::ClusterStatus::Enabled) {
    ctx.Log().Error("Cluster is not connected.");
    return {{}, errors::NewError(10109389, "Cluster is not connected.").WithStatus(500)};
  }
  auto [status, serr] = SendRefresh(ctx, cl.Port);
  if (serr) return {{}, serr.WithStatus(500)};
  // A controller's 204 becomes 202 here, and its 404 becomes 422.
  if (status < 200 || status > 299) return {{422}, {}};
  return {{202}, {}};
}

void RefreshInstanceExternalDHCPIPs(app::Context& ctx, std::string_view role) {
  auto& h = ctx.DB();
  auto [clusters, err] = db::GetClusters(h);
  if (err) {
    ctx.Log().Error(err);
    return;
  }
  std::set<uint32_t> ports;
  for (const auto& listed : clusters) {
    auto [cl, cerr] = db::GetCluster(h, listed.ID);
    if (cerr || cl.State() != db::ClusterStatus::Enabled) continue;
    auto [groups, gerr] = db::GetResourceGroupsFromCluster(h, cl.ID);
    if (gerr) continue;
    for (const auto& rg : groups) {
      // One permitted group is enough to include the cluster, so the remaining groups are not
      // checked.
      if (HasPermissionAtRG(std::string(role), rg.ID)) {
        ports.insert(cl.Port);
        break;
      }
    }
  }
  for (uint32_t port : ports) {
    // The status is left unread because SendRefresh has already logged a bad one. A failed port
    // does not stop the ports after it.
    auto [status, serr] = SendRefresh(ctx, port);
    if (serr) ctx.Log().Error(serr);
  }
}

void StartRefreshInstanceExternalDHCPIPs(app::Context& ctx, std::string role) {
  // Copied into strings because the job may run after ctx is gone; the lambda must not refer to
  // ctx.
  std::string reqID = ctx.GetRequestID(), user = ctx.GetLoggedInUser();
  app::Jobs().Start([reqID, user, role](std::stop_token) {
    auto job = app::Context::Job(reqID, user);
    RefreshInstanceExternalDHCPIPs(job, role);
  });
}

}  // namespace models
