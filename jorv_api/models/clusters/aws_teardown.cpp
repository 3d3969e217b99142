// The AWS teardown of a deleted cluster: every resource found by the cluster's tags, released or
// deleted in the order AWS needs, the row's status showing each step and its first failure.
#include "models/clusters/cluster_delete.hpp"

#include <optional>

#include "app/mode.hpp"
#include "db/clusters/aws_status.hpp"
#include "peer/aws/aws_ctrl.hpp"
#include "peer/aws/net_utils.hpp"

namespace models {

using S = db::AWSClusterStatus;

void deleteAWSCluster(app::Context& ctx, const std::string& jorvUUID, uint32_t executionProviderID,
                      const std::string& region, db::Cluster row) {
  app::LockedMode locked;
  db::Handle& h = ctx.DB();
  auto [ec2, err] = peer::NewEC2Ctrl(ctx, region, executionProviderID);
  if (err) {
    // Nothing in AWS was touched, and that must show on the row rather than "Deleting Cluster".
    ctx.Log().Error(err);
    row.Status = db::AWSClusterStatusText(S::ErrorDeletingPublicIPs);
    (void)db::updateFields(h, row, "clusters", {"Status"});
    ctx.Log().Error("Faced issues while deleting AWS cluster. Error: ", row.Status);
    return;
  }
  const std::string id = std::to_string(row.ID);
  std::optional<S> firstError;
  auto step = [&](const char* logText, S status) {
    ctx.Log().Info(logText);
    row.Status = db::AWSClusterStatusText(status);
    (void)db::updateFields(h, row, "clusters", {"Status"});
  };
  auto failed = [&](const base::Error& e, S status) {
    ctx.Log().Error(e);
    if (!firstError) firstError = status;
  };

  peer::NetUtils ssh(ctx);
  step("Releasing public IPs", S::DeletingPublicIPs);
  if (auto [ips, e] = ec2.GetPublicIPs(id, jorvUUID, ""); e) {
    failed(e, S::ErrorDeletingPublicIPs);
  } else {
    for (const auto& ip : ips) {
      if (auto [_, de] = ec2.DisassociatePublicIP(ip); de) failed(de, S::ErrorDeletingPublicIPs);
      if (auto [_, re] = ec2.ReleasePublicIP(ip); re) {
        failed(re, S::ErrorDeletingPublicIPs);
      } else {
        // The address may come back on another cluster's VM, with another host key.
        ssh.ForgetHost(ip);
      }
    }
  }

  step("Deleting DKNodes", S::DeletingDKNodes);
  if (auto [ids, e] = ec2.GetClusterInstances(id, jorvUUID); e) {
    failed(e, S::ErrorDeletingDKNodes);
  } else {
    std::string list;
    for (const auto& i : ids) list += (list.empty() ? "" : ",") + i;
    ctx.Log().Info("Instances of the cluster: ", list);
    if (!ids.empty()) {
      if (base::Error de = ec2.DeleteInstances(ids, id, jorvUUID)) failed(de, S::ErrorDeletingDKNodes);
    }
  }

  step("Deleting Network Interfaces", S::DeletingNetworks);
  if (auto [ids, e] = ec2.GetNetworkInterfaces(id, jorvUUID); e) {
    failed(e, S::ErrorDeletingNetworks);
  } else if (!ids.empty()) {
    if (base::Error de = ec2.DeleteNetworkInterfaces(ids)) failed(de, S::ErrorDeletingNetworks);
  }

  step("Deleting Security Group", S::DeletingSecurityGroup);
  if (auto [g, e] = ec2.GetSecurityGroup(id, jorvUUID); e) {
    failed(e, S::ErrorDeletingSecurityGroup);
  } else if (g && !g->empty()) {
    if (base::Error de = ec2.DeleteSecurityGroup(*g)) failed(de, S::ErrorDeletingSecurityGroup);
  }

  step("Deleting Subnet", S::DeletingSubnet);
  if (auto [s, e] = ec2.GetSubnet(id, jorvUUID); e) {
    failed(e, S::ErrorDeletingSubnet);
  } else if (s && !s->empty()) {
    if (base::Error de = ec2.DeleteSubnet(*s)) failed(de, S::ErrorDeletingSubnet);
  }

  step("Deleting VPC", S::DeletingVPC);
  // The cluster's gateways by their tags first: one whose attach failed is in no VPC.
  if (base::Error ge = ec2.DeleteClusterInternetGateways(id, jorvUUID)) failed(ge, S::ErrorDeletingVPC);
  if (auto [v, e] = ec2.GetVPC(id, jorvUUID); e) {
    failed(e, S::ErrorDeletingVPC);
  } else if (v && !v->empty()) {
    if (base::Error de = ec2.DeleteVPC(*v)) failed(de, S::ErrorDeletingVPC);
  }

  if (firstError) {
    row.Status = db::AWSClusterStatusText(*firstError);
    (void)db::updateFields(h, row, "clusters", {"Status"});
    ctx.Log().Error("Faced issues while deleting AWS cluster. Error: ", row.Status);
    return;
  }
  if (base::Error derr = row.Delete(h)) {
    ctx.Log().Error(derr);
    return;
  }
  ctx.Log().Info("AWS Cluster deleted");
}

}  // namespace models
