/*
 * Serves a cluster's DHCP subnets from the stored rows, and sends an addition or a deletion to the
 * cluster's controller before touching those rows. A controller call that fails therefore leaves
 * the table as it was. Rows enter by two ways, the answer to an addition and the periodic mirror
 * in UpdateDHCPSubnetsForCluster, and both copy the same four fields. The controller's UUID, kept
 * as QuenlorID, ties a row to its subnet on the cluster.
 */
#include "models/resource_groups/dhcp_subnets.hpp"

#include "peer/controller_call.hpp"
#include "models/resource_groups/resource_groups.hpp"

namespace models {

namespace {
}  // namespace

// The ID is the row's own number, the one the single read and the deletion look up by; the
// controller is addressed by QuenlorID instead.
DHCPSubnet SerializeDHCPSubnet(const db::DHCPSubnet& r) { return DHCPSubnet{r.ID, r.Interface, r.CIDR}; }

base::Result<std::vector<DHCPSubnet>> DHCPSubnetCtrl::GetClusterDHCPSubnets(uint32_t clusterID) {
  auto [rows, err] = db::GetDHCPSubnetsByClusterID(ctx_.DB(), clusterID);
  // Only an error that ReadFailed confirms becomes a 500. With another error the rows that came
  // back are served, so a cluster without subnets gives an empty list.
  if (err && db::ReadFailed(err)) {
    ctx_.Log().Error(err);
    return {{}, errors::Refuse(500, 10130104, "DHCP Subnet not found.")};
  }
  std::vector<DHCPSubnet> out;
  for (const auto& r : rows) out.push_back(SerializeDHCPSubnet(r));
  return {std::move(out), {}};
}

base::Result<DHCPSubnet> DHCPSubnetCtrl::GetClusterDHCPSubnet(uint32_t clusterID, uint32_t id) {
  auto [row, err] = db::GetDHCPSubnetByClusterIDAndID(ctx_.DB(), clusterID, id);
  if (err) {
    ctx_.Log().Error(err);
    return {{}, errors::Refuse(404, 10130105, "DHCP Subnet not found.")};
  }
  return {SerializeDHCPSubnet(row), {}};
}

base::Result<DHCPSubnet> DHCPSubnetCtrl::AddClusterDhcpSubnet(uint32_t clusterID, const DHCPSubnetOpts& opts) {
  // The request carries just the CIDR; the interface and the UUID that get stored come from the
  // controller's answer, which the callback decodes.
  return peer::CallController<DHCPSubnet>(
      ctx_, clusterID, {.notFoundCode = 10130113, .notConnectedCode = 10130114},
      {.method = "POST", .path = "api/dhcp_subnets", .body = json::Dump(opts),
       .failureLog = "Failed to create DHCP Subnet on cluster using port:",
       .undecodable = "Failed to create DHCP Subnet on the Quenlor API"},
      [&](const db::Cluster& cl, const peer::Response& res) -> base::Result<DHCPSubnet> {
        auto [rec, derr] = peer::DecodeAnswer<QuenlorDHCPSubnet>(res);
        if (derr) {
          ctx_.Log().Error(derr);
          return {{}, base::Error("Failed to unmarshal Quenlor DHCP Subnet response.").WithStatus(500)};
        }
        db::DHCPSubnet row;
        row.QuenlorID = rec.UUID;
        row.ClusterID = cl.ID;
        row.Interface = rec.Interface;
        row.CIDR = rec.CIDR;
        if (auto serr = db::createRow(ctx_.DB(), row, "dhcp subnets")) {
          // The subnet exists on the cluster; the next pull stores it. Not a success with ID 0.
          ctx_.Log().Error(serr);
          return {{}, serr.WithStatus(500)};
        }
        // The served ID comes from the row, so this must follow the createRow that assigns it.
        return {SerializeDHCPSubnet(row), {}};
      });
}

base::Result<base::Empty> DHCPSubnetCtrl::DeleteClusterDHCPSubnet(uint32_t clusterID, uint32_t id) {
  auto [cl, cerr] = peer::LoadCluster(ctx_, clusterID, {.notFoundCode = 10130108, .notConnectedCode = 10130109});
  if (cerr) return {{}, cerr};
  auto [row, err] = db::GetDHCPSubnetByClusterIDAndID(ctx_.DB(), clusterID, id);
  if (err) {
    ctx_.Log().Error(err);
    return {{}, errors::Refuse(404, 10130110, "DHCP Subnet not found.")};
  }
  // Held until the method returns, so it spans both the controller's deletion and the row's.
  peer::ClusterLock lock(cl.ID);
  auto [res, serr] = peer::SendToController(ctx_, cl,
                                      {.method = "DELETE", .path = "api/dhcp_subnets/" + peer::PathSegment(row.QuenlorID),
                                       .failureLog = "Failed to delete DHCP subnet on cluster using port:",
                                       .undecodable = "Failed to delete DHCP subnet on the Quenlor API",
                                       .passFieldErrors = false});
  if (serr) return {{}, serr};
  // By now the subnet is gone from the cluster, so a failure to delete the row is logged and the
  // caller still gets a success.
  if (auto derr = db::softDeleteRow(ctx_.DB(), row, "dhcp subnets")) ctx_.Log().Error(derr);
  return {{}, {}};
}

void UpdateDHCPSubnetsForCluster(app::Context& ctx, const db::Cluster& cluster) {
  peer::PullOps<db::DHCPSubnet, QuenlorDHCPSubnet> ops;
  // Records are identified by the controller's UUID, the value fill stores as QuenlorID; the two
  // must stay the same field.
  ops.id = [](const QuenlorDHCPSubnet& s) { return s.UUID; };
  ops.fill = [](db::DHCPSubnet& row, const db::Cluster& cl, const QuenlorDHCPSubnet& s) {
    row.QuenlorID = s.UUID;
    row.ClusterID = cl.ID;
    row.Interface = s.Interface;
    row.CIDR = s.CIDR;
  };
  peer::Pull(ctx, cluster,
       {.path = "api/dhcp_subnets",
        .disabledLog = "cannot retrieve dhcp subnets, cluster is disabled",
        .fetchFailureLog = "Failed to retrieve DHCP subnets from cluster using port:",
        .failedLog = "failed to retrieve dhcp subnets from API"},
       ops);
}

}  // namespace models
