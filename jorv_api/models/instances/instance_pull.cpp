#include "models/instances/instance_pull.hpp"

#include <set>
#include <string>

#include "models/clusters/clusters.hpp"
#include "peer/controller_call.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "models/resource_groups/networks.hpp"
#include "peer/pulls.hpp"

namespace models {

utils::Error InstanceRefusal(int status, int64_t code, std::string message) {
  return utils::NewError(code, std::move(message)).WithStatus(status);
}

utils::Error MissingRow(app::Context& ctx, const utils::Error& err, utils::Error refusal) {
  ctx.Log().Error(err);
  return db::MissingOrFailed(err, std::move(refusal));
}

bool NoControllerAnswer(const utils::Error& err, std::string_view undecodable) {
  return err.Status() != 422 && err.Text() != undecodable;
}

utils::Error MapControllerFailure(const utils::Error& err, std::string_view undecodable, utils::Error noAnswer,
                                  utils::Error notErrorBody) {
  if (err.Status() == 422) return err;
  if (err.Text() == undecodable) return notErrorBody;
  return noAnswer;
}

base::Result<std::vector<QuenlorInstance>> instanceCtrl::getInstancesFromQuenlor(const db::Cluster& cluster,
                                                                                   const db::ResourceGroup& rg) {
  auto& log = ctx_.Log();
  const bool aws = cluster.Host == kHostAWS;
  std::optional<InstanceEC2> ec2;
  if (aws) {
    auto [client, err] = InstanceEC2Source()(ctx_, cluster.Region, cluster.ExecutionProviderID.value_or(0));
    if (err) {
      log.Info(err);
    } else {
      ec2 = std::move(client);
    }
  }

  auto [res, err] = SendToController(
      ctx_, cluster,
      {.method = "GET", .path = "api/resource_groups/" + std::to_string(rg.QuenlorID) + "/instances",
       .failureLog = "Failed to retrieve instance on cluster using port:",
       .undecodable = "Failed to retrieve the instance data from API", .failuresAtInfo = true});
  if (err) return {{}, base::Error("Failed to retrieve the instance data from API")};
  std::vector<QuenlorInstance> vms;
  std::string why;
  // A body that is not a list of VMs fails the group: no row may be removed on its strength.
  if (!DecodeList(res.Body, vms, &why)) {
    log.Error("Failed to unmarshal data, err: ", why);
    return {{}, base::Error(why)};
  }

  for (auto& vm : vms) {
    vm.ResourceGroupID = rg.ID;
    if (vm.HasCloudinit) {
      static constexpr std::string_view kUndecodable = "Failed to retrieve the instance user data from API";
      auto [ud, uerr] = SendToController(
          ctx_, cluster,
          {.method = "GET", .path = "api/instances/" + std::to_string(vm.ID) + "/user_data",
           .failureLog = "Failed to retrieve instance user_data using port:", .undecodable = kUndecodable,
           .failuresAtInfo = true});
      if (uerr && NoControllerAnswer(uerr, kUndecodable)) return {{}, uerr};
      if (uerr) continue;
      auto [opts, derr] = DecodeAnswer<CloudInitOpts>(ud);
      if (derr) {
        log.Error(derr);
      } else {
        vm.CloudInit = std::move(opts);
      }
    }
    if (!aws) continue;
    for (auto& iface : vm.Networks) {
      auto [nres, nerr] = SendToController(
          ctx_, cluster,
          {.method = "GET", .path = "api/networks/" + std::to_string(iface.NetworkID),
           .failureLog = "Failed to retrieve cluster from port:"});
      if (nerr) return {{}, base::Error("Failed to retrieve the data from API")};
      auto [net, derr] = DecodeAnswer<QuenlorNetwork>(nres);
      if (derr || net.MAC.empty() || !ec2) continue;
      log.Info("Searching for private ip with mac: ", net.MAC);
      std::string privateIP;
      if (auto [ip, e] = ec2->GetPrivateIPFromMac(net.MAC); e) {
        log.Info(e);
      } else {
        privateIP = ip;
      }
      iface.IP = privateIP;
      iface.CanBeAssociated = true;
      log.Info("Searching for private ip association: ", privateIP);
      auto [pub, perr] = ec2->GetPrivateIPAssociation(privateIP);
      log.Info("Public IP is : ", pub);
      if (perr) {
        log.Info(perr);
      } else if (!pub.empty()) {
        iface.AssociatedIP = pub;
        iface.CanBeAssociated = false;
      }
    }
  }
  return {std::move(vms), {}};
}

void instanceCtrl::UpdateInstancesForCluster(uint32_t clusterID) {
  auto& log = ctx_.Log();
  auto& h = ctx_.DB();
  auto [cluster, cerr] = db::GetCluster(h, clusterID);
  if (cerr) {
    log.Error("ClusterID does not exist.");
    return;
  }
  if (cluster.State() != db::ClusterStatus::Enabled) {
    log.Error("Cluster is not enabled");
    return;
  }
  InstancesLock held(cluster.ID);
  // The writes go in transactions of bounded size (committed before each controller call).
  sql::DB::Batch batch(ctx_.DB(), kPullBatchWrites);

  auto [groups, gerr] = db::GetResourceGroupsFromCluster(h, cluster.ID);
  if (gerr && db::ReadFailed(gerr)) log.Error(gerr);
  // The controller's VMs of every group, by UUID: a VM listed under another group than its
  // row's is moved there (same row, same ID), so rows are removed only once every group has
  // been listed.
  std::set<std::string> listed;
  for (const auto& rg : groups) {
    auto [vms, err] = getInstancesFromQuenlor(cluster, rg);
    if (err) {
      log.Error("Failed to retrieve instances from API at port: ", cluster.Port);
      return;
    }
    for (const auto& vm : vms) {
      listed.insert(vm.UUID);
      auto [row, lerr] = db::GetInstanceByClusterAndQuenlorID(h, cluster.ID, vm.ID);
      if (lerr && db::ReadFailed(lerr)) {
        // Not taken for a new VM: no duplicate is made, and the row is kept.
        log.Error(lerr);
        continue;
      }
      if (lerr) {
        (void)updateInstanceOnDB(ctx_, db::Instance{}, vm, rg);
        continue;
      }
      log.Info("instance with UUID :", vm.UUID, "for cluster ", cluster.ID, " already exists on DB. Update it");
      const db::Instance before = row;
      FillInstanceRow(ctx_, row, vm, rg, true);
      if (auto werr = db::WriteChangedColumns(h, before, row, "instance")) {
        log.Error("Failed to update instance on DB: ", werr);
        continue;
      }
      StoreInstanceDevices(ctx_, row, vm);
      StoreInstanceInterfaces(ctx_, cluster.ID, row.ID, vm.Networks);
    }
  }

  for (const auto& rg : groups) {
    auto [rows, rerr] = db::GetInstancesByClusterAndRG(h, cluster.ID, rg.ID);
    if (rerr) {
      if (db::ReadFailed(rerr)) log.Error(rerr);
      continue;
    }
    for (auto& row : rows) {
      if (listed.count(row.UUID)) continue;
      log.Info("VM with UUID:", row.UUID, " does not exist on any cluster and will be deleted");
      if (auto derr = row.Delete(h)) {
        log.Error(derr);
        continue;
      }
      auto [ifaces, ierr] = db::GetInstanceInterfacesByInstance(h, row.ID);
      if (ierr && db::ReadFailed(ierr)) log.Error(ierr);
      for (auto& f : ifaces) {
        if (auto ferr = f.Delete(h)) log.Error(ferr);
      }
    }
  }
  if (auto berr = batch.Commit()) log.Error(berr);
}

void UpdateInstancesForCluster(app::Context& ctx, const db::Cluster& cluster) {
  NewInstanceCtrl(ctx).UpdateInstancesForCluster(cluster.ID);
}
JORV_REGISTER_PULL(UpdateInstancesForCluster);

}  // namespace models
