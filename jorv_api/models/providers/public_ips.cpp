/*
 * Allocates and releases the public addresses of AWS clusters, and tears down all that a cluster
 * has in AWS. The two request operations go through clusterEC2, which loads the row, checks the
 * role and builds the EC2 client, and they answer a failure with a refusal that carries an HTTP
 * status and a code. What belongs to a cluster is asked of AWS by the cluster ID, written as text,
 * together with the server's UUID. The teardown has no caller to answer: it writes its progress
 * and any failure into the row's Status, and deletes the row only when no step has failed.
 */
#include "models/providers/public_ips.hpp"

#include <algorithm>

#include "app/mode.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "errors/errors.hpp"
#include "models/accounts/permissions.hpp"
#include "models/providers/aws_ctrl.hpp"
#include "models/clusters/info.hpp"
#include "models/providers/net_utils.hpp"
#include "db/accounts/role.hpp"

namespace models {

namespace {


// Administrators reach every cluster; any other role only one in whose resource groups it holds
// a permission.
bool mayUseCluster(app::Context& ctx, const std::string& role, uint32_t clusterID) {
  if (db::IsAdminRole(role)) return true;
  // A failed lookup counts as no permission. So does a cluster that is in no resource group, since
  // any_of over an empty list is false.
  auto [groups, err] = db::GetResourceGroupsFromCluster(ctx.DB(), clusterID);
  if (err) return false;
  return std::any_of(groups.begin(), groups.end(), [&](const auto& g) { return HasPermissionAtRG(role, g.ID); });
}

struct ClusterEC2 {
  db::Cluster row;
  // Empty only in the default value that goes with a refusal. Once the error has been checked, the
  // callers may dereference it.
  std::optional<ec2Ctrl> ec2;
};

// The cluster row (404 with notFound when there is none, or when the caller may not use it)
// and its EC2 client (500 with noEC2 when it cannot be made, also for a cluster that has no
// execution provider).
base::Result<ClusterEC2> clusterEC2(app::Context& ctx, const std::string& role, uint32_t clusterID,
                                    int64_t notFound, int64_t noEC2) {
  auto [row, err] = db::GetCluster(ctx.DB(), clusterID);
  // An unknown ID and a forbidden cluster get the same answer, so a caller cannot learn from it
  // which cluster IDs exist. Only a failed lookup is logged.
  if (err || !mayUseCluster(ctx, role, clusterID)) {
    if (err) ctx.Log().Error(err);
    return {{}, utils::Refuse(404, notFound, "Cluster not found.")};
  }
  if (!row.ExecutionProviderID) {
    ctx.Log().Error("The cluster has no execution provider");
    return {{}, utils::Refuse(500, noEC2, "Cannot initialize EC2 service.")};
  }
  auto [ec2, eerr] = NewEC2Ctrl(ctx, row.Region, *row.ExecutionProviderID);
  if (eerr) {
    ctx.Log().Error(eerr);
    return {{}, utils::Refuse(500, noEC2, "Cannot initialize EC2 service.")};
  }
  // The row is moved only here, after its region and provider have been read for the client.
  return {ClusterEC2{std::move(row), std::move(ec2)}, {}};
}

}  // namespace

// Asks AWS for one address at a time and returns them in the order they came. The limit and the
// server's UUID are checked before the cluster is looked up, so a request that fails on either
// gets that refusal even for a cluster that does not exist.
base::Result<std::vector<std::string>> AllocatePublicIPs(app::Context& ctx, const std::string& role,
                                                         uint32_t clusterID, int64_t count) {
  if (count > ctx.Conf().MaxPublicIPsPerRequest) {
    ctx.Log().Error("At most ", ctx.Conf().MaxPublicIPsPerRequest, " public IPs may be allocated at once");
    return {{}, utils::Refuse(400, 10100126, "Invalid Number of IPs field provided.")};
  }
  auto [uuid, uerr] = ServerUUIDSource()(ctx);
  if (uerr) {
    ctx.Log().Error(uerr);
    return {{}, utils::Refuse(500, 10127105, "JorvUUID does not exist. It can be created.")};
  }
  std::vector<std::string> out;
  // Zero or a negative count is not an error: it gives an empty list, and neither the cluster nor
  // the role is looked at.
  if (count <= 0) return {out, {}};
  auto [c, err] = clusterEC2(ctx, role, clusterID, 10100127, 10100128);
  if (err) return {{}, err};
  for (int64_t i = 0; i < count; ++i) {
    auto [ip, aerr] = c.ec2->AllocatePublicIP(std::to_string(clusterID), uuid);
    if (aerr) {
      ctx.Log().Error(aerr);
      return {{}, utils::Refuse(500, 10100129, "Cannot Allocate public IPs. Error: " + aerr.Text())};
    }
    out.push_back(ip);
  }
  return {std::move(out), {}};
}

// Checks and releases the addresses one by one in the given order, and stops at the first that
// fails. With A, B and a foreign X, A and B are already released when the 422 for X goes out. An
// empty list succeeds at once, without reading the UUID or the cluster.
base::Result<base::Empty> ReleasePublicIPs(app::Context& ctx, const std::string& role, uint32_t clusterID,
                                           const std::vector<std::string>& ips) {
  if (ips.empty()) return {{}, {}};
  auto [uuid, uerr] = ServerUUIDSource()(ctx);
  if (uerr) {
    ctx.Log().Error(uerr);
    return {{}, utils::Refuse(500, 10127105, "JorvUUID does not exist. It can be created.")};
  }
  auto [c, err] = clusterEC2(ctx, role, clusterID, 10100132, 10100133);
  if (err) return {{}, err};
  // The cluster's own addresses, without the controller's: that one is the cluster's way in and
  // goes only with the cluster.
  auto [own, lerr] = c.ec2->GetPublicIPs(std::to_string(clusterID), uuid, c.row.QuenlorIP);
  if (lerr) return {{}, utils::Refuse(500, 10100134, "Cannot Release public IPs. Error: " + lerr.Text())};
  for (const auto& ip : ips) {
    // The list of own addresses is read once before the loop, so it does not shrink as addresses
    // are released.
    if (std::find(own.begin(), own.end(), ip) == own.end()) {
      // The controller's address was left out of the list above, so it ends up here like a foreign
      // one; the comparison only picks the text that explains the refusal.
      std::string why = ip == c.row.QuenlorIP ? "the address " + ip + " is the cluster controller's own"
                                              : "the address " + ip + " does not belong to the cluster";
      ctx.Log().Error(why);
      return {{}, utils::Refuse(422, 10100134, "Cannot Release public IPs. Error: " + why)};
    }
    auto [_, rerr] = c.ec2->ReleasePublicIP(ip);
    if (rerr) {
      ctx.Log().Error(rerr);
      return {{}, utils::Refuse(500, 10100134, "Cannot Release public IPs. Error: " + rerr.Text())};
    }
  }
  return {{}, {}};
}

// ---- teardown ----

void deleteAWSCluster(app::Context& ctx, const std::string& jorvUUID, uint32_t executionProviderID,
                      const std::string& region, db::Cluster row) {
  // Lives until the function returns, so it spans the early returns as well as the whole teardown.
  LockedMode locked;
  db::Handle& h = ctx.DB();
  auto [ec2, err] = NewEC2Ctrl(ctx, region, executionProviderID);
  if (err) {
    // Nothing in AWS was touched, and that must show on the row rather than "Deleting Cluster".
    ctx.Log().Error(err);
    row.Status = "Error deleting public IPs";
    (void)db::updateFields(h, row, "clusters", {"Status"});
    ctx.Log().Error("Faced issues while deleting AWS cluster. Error: ", row.Status);
    return;
  }
  const std::string id = std::to_string(row.ID);
  // A failed step does not stop the ones after it, so one run removes as much as it can. This
  // stays empty as long as everything has worked, and decides at the end whether the row may go.
  std::string firstError;
  // Writes the status before the work of the step begins, so the row shows what is being done now.
  // The result of that write is ignored: the teardown matters more than its progress display.
  auto step = [&](const char* logText, const char* status) {
    ctx.Log().Info(logText);
    row.Status = status;
    (void)db::updateFields(h, row, "clusters", {"Status"});
  };
  // Logs every failure but keeps only the first text, because later failures often follow from it:
  // if the instances stay, their interfaces and subnet cannot go either, and "Error deleting DK
  // Nodes" is the useful message.
  auto failed = [&](const base::Error& e, const char* text) {
    ctx.Log().Error(e);
    if (firstError.empty()) firstError = text;
  };

  NetUtils ssh(ctx);
  step("Releasing public IPs", "Deleting public IPs");
  if (auto [ips, e] = ec2.GetPublicIPs(id, jorvUUID, ""); e) {
    failed(e, "Error deleting public IPs");
  } else {
    for (const auto& ip : ips) {
      // The address is detached first, since AWS can refuse to release one that is still
      // associated. The release is tried even when detaching failed.
      if (auto [_, de] = ec2.DisassociatePublicIP(ip); de) failed(de, "Error deleting public IPs");
      if (auto [_, re] = ec2.ReleasePublicIP(ip); re) {
        failed(re, "Error deleting public IPs");
      } else {
        // The address may come back on another cluster's VM, with another host key.
        ssh.ForgetHost(ip);
      }
    }
  }

  // The order from here on follows what AWS allows: instances hold their interfaces, interfaces
  // hold the security group and the subnet, and a VPC can go only when it is empty.
  step("Deleting DKNodes", "Deleting DK Nodes");
  if (auto [ids, e] = ec2.GetClusterInstances(id, jorvUUID); e) {
    failed(e, "Error deleting DK Nodes");
  } else {
    std::string list;
    for (const auto& i : ids) list += (list.empty() ? "" : ",") + i;
    ctx.Log().Info("Instances of the cluster: ", list);
    // Finding nothing is not a failure, so a teardown that is run again passes over what an
    // earlier one removed.
    if (!ids.empty()) {
      if (base::Error de = ec2.DeleteInstances(ids, id, jorvUUID)) failed(de, "Error deleting DK Nodes");
    }
  }

  step("Deleting Network Interfaces", "Deleting Networks");
  if (auto [ids, e] = ec2.GetNetworkInterfaces(id, jorvUUID); e) {
    failed(e, "Error deleting Networks");
  } else if (!ids.empty()) {
    if (base::Error de = ec2.DeleteNetworkInterfaces(ids)) failed(de, "Error deleting Networks");
  }

  step("Deleting Security Group", "Deleting Security Group");
  // A missing value and an empty ID both mean that there is no group left to delete. The subnet
  // and the VPC below are treated the same way.
  if (auto [g, e] = ec2.GetSecurityGroup(id, jorvUUID); e) {
    failed(e, "Error deleting Security Group");
  } else if (g && !g->empty()) {
    if (base::Error de = ec2.DeleteSecurityGroup(*g)) failed(de, "Error deleting Security Group");
  }

  step("Deleting Subnet", "Deleting Subnet");
  if (auto [s, e] = ec2.GetSubnet(id, jorvUUID); e) {
    failed(e, "Error deleting Subnet");
  } else if (s && !s->empty()) {
    if (base::Error de = ec2.DeleteSubnet(*s)) failed(de, "Error deleting Subnet");
  }

  step("Deleting VPC", "Deleting VPC");
  // The cluster's gateways by their tags first: one whose attach failed is in no VPC.
  if (base::Error ge = ec2.DeleteClusterInternetGateways(id, jorvUUID)) failed(ge, "Error deleting VPC");
  if (auto [v, e] = ec2.GetVPC(id, jorvUUID); e) {
    failed(e, "Error deleting VPC");
  } else if (v && !v->empty()) {
    if (base::Error de = ec2.DeleteVPC(*v)) failed(de, "Error deleting VPC");
  }

  // The first failure replaces the last progress text, "Deleting VPC". The row has to stay,
  // because its ID is what the remaining AWS resources are found by.
  if (!firstError.empty()) {
    row.Status = firstError;
    (void)db::updateFields(h, row, "clusters", {"Status"});
    ctx.Log().Error("Faced issues while deleting AWS cluster. Error: ", firstError);
    return;
  }
  if (utils::Error derr = row.Delete(h)) {
    ctx.Log().Error(derr);
    return;
  }
  ctx.Log().Info("AWS Cluster deleted");
}

}  // namespace models
