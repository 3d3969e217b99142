/*
 * Decides whether AWS accounts have room for new clusters, and supplies the volume limits taken
 * from the configuration. A request list is first checked for missing fields, then each entry
 * becomes a planned cluster that is held against the account's quotas and what already exists
 * there. A tally shared by the whole list, one record per region and account, carries what the
 * accepted clusters will take, since none of them exists in AWS yet. The order of the list
 * therefore matters: an earlier cluster can use up the room a later one needs.
 */
#include "models/aws_clusters/cluster_request.hpp"

#include "db/clusters/alert.hpp"
#include "db/providers/provider.hpp"
#include "errors/errors.hpp"
#include "json/jsonfields.hpp"
#include "models/clusters/clusters.hpp"
#include "peer/aws/aws_ctrl.hpp"

namespace models {

namespace {


}  // namespace

// The ID stored on the provider row wins; IAM is asked only when it is missing or empty. The
// answer is written into the caller's `p` and to the row, so later calls that load the row skip
// IAM. A failed write is only logged and the ID is still returned.
base::Result<std::string> ProviderAccountID(app::Context& ctx, db::Provider& p, const std::string& region) {
  if (p.AccountID && !p.AccountID->empty()) return {*p.AccountID, {}};
  auto [iam, err] = peer::NewIAMCtrl(ctx, region, p.ID);
  if (err) return {{}, errors::Refuse(422, 10127103, "Failed to connect to IAM service.")};
  auto [account, aerr] = iam.GetIAMAccountID();
  if (aerr) return {{}, errors::Refuse(422, 10127101, "Failed to get account ID for the current account.")};
  p.AccountID = account;
  if (base::Error uerr = db::updateFields(ctx.DB(), p, "providers", {"AccountID"})) ctx.Log().Error(uerr);
  ctx.Log().Info("Account ID of provider ", p.ID, ": ", account);
  return {account, {}};
}

// Both gp types share one size range and both io types another.
EBSLimits GetEBSLimits(app::Context& ctx) {
  const auto& c = ctx.Conf();
  EBSLimits l;
  l.EBSDisksMin = c.MinimumEBSVolumes;
  l.EBSDisksMax = c.MaximumEBSVolumes;
  l.EBSDiskTypes = {{"gp2", c.MinimumGPSizeEBS, c.MaximumGPSizeEBS},
                    {"gp3", c.MinimumGPSizeEBS, c.MaximumGPSizeEBS},
                    {"io1", c.MinimumIOSizeEBS, c.MaximumIOSizeEBS},
                    {"io2", c.MinimumIOSizeEBS, c.MaximumIOSizeEBS}};
  ctx.Log().Info("ebs_limits:", json::Dump(l));
  return l;
}

// `tally` gains this cluster's share only after every check has passed, so a refused cluster takes
// nothing from those checked after it. The checks stop at the first shortage, and only that one is
// reported.
base::Error AWSHasAvailableResources(app::Context& ctx, const AWSClusterParams& p, AWSResourcesMap& tally) {
  if (p.NodeVMTypes.empty()) return errors::Refuse(422, 10100153, "Invalid Node Type field provided.");
  auto [prov, perr] = db::GetProviderByIDAndMode(ctx.DB(), p.ExecutionProviderID, db::ProviderMode::Execution);
  if (perr) return errors::Refuse(500, 10115102, "Provider not found.");
  auto [account, aerr] = ProviderAccountID(ctx, prov, p.Region);
  if (aerr) return aerr;
  // Keyed by account, not by provider: two providers of the same account and region draw on the
  // same quotas. ValidateCreation builds the same key, so both must change together.
  const std::string key = p.Region + account;
  ctx.Log().Info("mapIndex..", key);
  AWSResources& used = tally[key];

  auto [qts, qerr] = peer::GetQuotaService(ctx, p.Region, p.ExecutionProviderID);
  if (qerr) {
    ctx.Log().Error("Failed to create QUOTA service session");
    CreateClusterAlarmEntry(ctx.DB(), "Failed to access Quota session at " + p.Region, "Failure",
                            "Failed to create AWS cluster", 0);
    return errors::Refuse(422, 10100146, "Invalid Provider ID provided.");
  }
  auto [ec2, eerr] = peer::NewEC2Ctrl(ctx, p.Region, p.ExecutionProviderID);
  if (eerr) return eerr;
  aws::Ec2Client& svc = ec2.GetEc2();
  const int64_t n = static_cast<int64_t>(p.NodeVMTypes.size());

  // Takes the service first and the code second, the reverse of GetQuotas. The quota value is cut
  // to a whole number.
  auto quota = [&](const char* service, const char* code) -> base::Result<int64_t> {
    auto [q, err] = qts.GetQuotas(code, service);
    if (err) {
      ctx.Log().Error("GetQuotas: ", err.Text());
      return {0, err};
    }
    return {static_cast<int64_t>(q.value), {}};
  };
  // `desc` has to end in a blank, as the region is appended to it for the log and the alert; the
  // caller gets only `msg`.
  auto refuse = [&](const char* title, const std::string& desc, int64_t code, const char* msg) {
    ctx.Log().Error(desc + p.Region);
    CreateClusterAlarmEntry(ctx.DB(), desc + p.Region, "Failure", title, 0);
    return errors::Refuse(422, code, msg);
  };

  // VPCs
  auto [qVPC, e1] = quota("vpc", "L-F678F1CE");
  if (e1) return e1;
  auto [vpcs, e2] = svc.DescribeVpcs();
  if (e2) return e2;
  ctx.Log().Info("Quota VPC/cluster : ", qVPC, " Number of created VPCs: ", vpcs.size(), " usedResources     VPCs: ", used.VPCs);
  // One more must fit. With a quota of 5, 3 existing VPCs and 1 in the tally, 3 >= 4 is false and
  // the check passes; with 2 in the tally, 3 >= 3 refuses. Security groups and Elastic IPs follow
  // the same pattern.
  if (static_cast<int64_t>(vpcs.size()) >= qVPC - used.VPCs) {
    return refuse("Failed to create AWS cluster", "There is not sufficient VPCs to create AWS cluster at ", 10100140,
                  "Insufficient VPCs.");
  }
  // Security groups
  auto [qSG, e3] = quota("vpc", "L-E79EC296");
  if (e3) return e3;
  auto [groups, e4] = svc.DescribeSecurityGroups();
  if (e4) return e4;
  ctx.Log().Info("Quota SG : ", qSG, " Number of created SGs: ", groups.size(), " usedResources     SGs: ", used.SecurityGroups);
  if (static_cast<int64_t>(groups.size()) >= qSG - used.SecurityGroups) {
    return refuse("Fail to create AWS cluster", "There is not sufficient security groups to create AWS cluster at ",
                  10100141, "Insufficient Security Groups.");
  }
  // Elastic IPs
  auto [qEIP, e5] = quota("ec2", "L-0263D0A3");
  if (e5) return e5;
  auto [addrs, e6] = svc.DescribeAddresses();
  if (e6) {
    ctx.Log().Error("DescribeAddresses: ", e6.Text());
    return e6;
  }
  ctx.Log().Info("Quota EIP : ", qEIP, " Number of created EIPs: ", addrs.size(), " usedResources     EIPs: ", used.ElasticIPs);
  if (static_cast<int64_t>(addrs.size()) >= qEIP - used.ElasticIPs) {
    return refuse("Fail to create AWS cluster", "There is not sufficient Elastic IPs to create AWS cluster at ",
                  10100142, "Insufficient Elastic IPs.");
  }
  // Network interfaces: 15 per node
  auto [qENI, e7] = quota("vpc", "L-DF5E4CA3");
  if (e7) return e7;
  auto [enis, e8] = svc.DescribeNetworkInterfaces();
  if (e8) return e8;
  // Unlike the counts above, this sum already holds the new interfaces: 40 existing and 3 nodes
  // give 85.
  const int64_t eniNeeded = static_cast<int64_t>(enis.size()) + n * 15;
  ctx.Log().Info("Quota ENI : ", qENI, " Number of ENIs with the new ones: ", eniNeeded, " usedResources     ENIs: ",
                 used.NetworkInterfaces);
  if (eniNeeded >= qENI - used.NetworkInterfaces) {
    return refuse("Fail to create AWS cluster", "There is not sufficient Network interfaces to create AWS cluster at ",
                  10100143, "Insufficient Network Interfaces.");
  }
  // vCPUs: every node of the cluster against the vCPUs of the account's live instances
  auto [qCPU, e9] = quota("ec2", "L-1216C47A");
  if (e9) return e9;
  // The first node's type stands for all nodes, which fits the lists ValidateCreation makes by
  // repeating one type. A failed lookup and an empty answer are both refused as an invalid node
  // type.
  auto [types, e10] = svc.DescribeInstanceTypes({p.NodeVMTypes.front()});
  if (e10 || types.empty()) {
    ctx.Log().Error("aws instanceTypes  err  : ", e10 ? e10.Text() : "no such instance type");
    return errors::Refuse(422, 10100153, "Invalid Node Type field provided.");
  }
  const int64_t needed = types.front().default_vcpus * n;
  auto [reservations, e11] = svc.DescribeInstances();
  if (e11) {
    ctx.Log().Error("DescribeReservedInstances: ", e11.Text());
    return e11;
  }
  int64_t running = 0;
  for (const auto& r : reservations)
    for (const auto& i : r.instances) {
      // Instances in any other state count, stopped ones included. A thread count of 0 is taken as
      // 1, so 4 cores give 4 vCPUs, and with 2 threads each 8.
      if (i.state == "terminated") continue;
      running += i.core_count * std::max<int64_t>(1, i.threads_per_core);
    }
  ctx.Log().Info("Quota vCPUs : ", qCPU, " vCPUs in use: ", running, " needed: ", needed, " usedResources     vCPUs: ",
                 used.VCPUs);
  if (needed + running >= qCPU - used.VCPUs) {
    return refuse("Fail to create AWS cluster", "There are not sufficient vCPUs to create AWS cluster at ", 10100144,
                  "Insufficient vCPUs.");
  }
  // Two nodes of 8 vCPUs add 30 interfaces and 16 vCPUs here.
  used.VPCs += 1;
  used.ElasticIPs += 1;
  used.NetworkInterfaces += n * 15;
  used.SecurityGroups += 1;
  used.VCPUs += needed;
  return {};
}

// Field errors of all entries are collected and fail the request as a whole with 422, before AWS
// is asked about quotas. After that a cluster that does not fit no longer fails the request: its
// own record carries the refusal. An empty request gives an empty list.
base::Result<ValidateClusterCreation> ValidateCreation(app::Context& ctx, const std::vector<CreationParams>& req) {
  std::vector<errors::FieldError> errs;
  for (size_t i = 0; i < req.size(); ++i) {
    const auto& e = req[i];
    const std::string detail = "Request entry: " + std::to_string(i);
    // Entries are numbered from 0 in the error detail.
    auto add = [&](int64_t code, const char* msg, const char* field) { errs.push_back({code, msg, field, detail}); };
    if (e.ID == 0) add(10126101, "Req ID is not provided.", "id");
    if (e.ExecutionProviderID == 0) {
      add(10126102, "Execution provider ID is not provided.", "provider_id");
    } else if (auto [_, perr] =
                   db::GetProviderByIDAndMode(ctx.DB(), e.ExecutionProviderID, db::ProviderMode::Execution);
               perr) {
      add(10126103, "Execution Provider not found.", "provider_id");
    }
    if (e.NodeType.empty()) add(10126104, "Node type is not provided.", "node_type");
    // Later steps rely on this: the count is cast to an unsigned size, and front() needs at least
    // one node.
    if (e.NumberOfNodes < 1) add(10126105, "Number of nodes is zero or not provided.", "number_of_nodes");
    if (e.Region.empty()) add(10126106, "Region is not provided.", "region");
  }
  if (!errs.empty()) {
    return {{}, errors::NewError(errs, 10126107,
                                base::Error("Validation errors occurred during checking new cluster(s) creation."))
                    .WithStatus(422)};
  }
  std::vector<AWSClusterParams> planned;
  AWSResourcesMap tally;
  for (const auto& e : req) {
    AWSClusterParams p;
    p.Name = e.Name;
    p.ExecutionProviderID = e.ExecutionProviderID;
    p.Region = e.Region;
    p.UIID = e.ID;
    p.NodeVMTypes.assign(static_cast<size_t>(e.NumberOfNodes), e.NodeType);
    auto [prov, perr] = db::GetProvider(ctx.DB(), e.ExecutionProviderID);
    if (perr) return {{}, errors::Refuse(500, 10115102, "Provider not found.")};
    auto [account, aerr] = ProviderAccountID(ctx, prov, e.Region);
    if (aerr) return {{}, aerr};
    // Entries with the same key just reset it to zero again, which is harmless only because no
    // check has run yet. Inside the next loop it would wipe what earlier clusters had claimed.
    tally[e.Region + account] = AWSResources{};
    planned.push_back(std::move(p));
  }
  ValidateClusterCreation out;
  for (auto& p : planned) {
    // Any error lands here, a failed AWS call as well as a shortage, and the loop goes on with the
    // next cluster.
    if (base::Error err = AWSHasAvailableResources(ctx, p, tally)) {
      p.CanCreateCluster = false;
      p.CreateError = err.Text();
    } else {
      p.CanCreateCluster = true;
    }
    CreationParams c;
    c.ID = p.UIID;
    c.ExecutionProviderID = p.ExecutionProviderID;
    c.Name = p.Name;
    c.Region = p.Region;
    c.NodeType = p.NodeVMTypes.front();
    c.NumberOfNodes = static_cast<int64_t>(p.NodeVMTypes.size());
    c.CanCreateCluster = p.CanCreateCluster;
    c.Error = p.CreateError;
    out.ValidateClusterCreationList.push_back(std::move(c));
  }
  return {std::move(out), {}};
}

}  // namespace models
