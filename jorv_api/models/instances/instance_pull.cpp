#include "models/instances/instance_pull.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <iterator>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "models/clusters/clusters.hpp"
#include "peer/aws/ec2_views.hpp"
#include "peer/controller_call.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "models/resource_groups/networks.hpp"

namespace models {


base::Error MissingRow(app::Context& ctx, const base::Error& err, base::Error refusal) {
  ctx.Log().Error(err);
  return db::MissingOrFailed(err, std::move(refusal));
}

bool NoControllerAnswer(const base::Error& err, std::string_view undecodable) {
  return err.Status() != 422 && err.Text() != undecodable;
}

base::Error MapControllerFailure(const base::Error& err, std::string_view undecodable, base::Error noAnswer,
                                  base::Error notErrorBody) {
  if (err.Status() == 422) return err;
  if (err.Text() == undecodable) return notErrorBody;
  return noAnswer;
}

namespace {

// The SHA-256 of a body: two lists with one digest are taken to be the same text.
std::string BodyDigest(std::string_view body) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(body.data(), body.size(), md, &n, EVP_sha256(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(md), n);
}

// The last decoded VM list of each pulled group, by (cluster, group), with its body's digest:
// an unchanged controller list (the common case at each sync) is copied from here instead of
// being parsed and matched key by key again. What the pull adds to the records (their group,
// user data, addresses) is added to the copy, never kept. Holds at most kMaxVMs records in all;
// a list that would pass that is not kept.
class DecodedListCache {
 public:
  bool Find(uint32_t clusterID, uint32_t rgID, const std::string& digest, std::vector<QuenlorInstance>& out) {
    if (digest.empty()) return false;
    std::lock_guard<std::mutex> l(mu_);
    auto it = lists_.find({clusterID, rgID});
    if (it == lists_.end() || it->second.digest != digest) return false;
    out = it->second.vms;
    return true;
  }
  void Keep(uint32_t clusterID, uint32_t rgID, const std::string& digest, const std::vector<QuenlorInstance>& vms) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = lists_.find({clusterID, rgID});
    if (it != lists_.end()) {
      held_ -= it->second.vms.size();
      lists_.erase(it);
    }
    if (digest.empty() || held_ + vms.size() > kMaxVMs) return;
    held_ += vms.size();
    lists_.emplace(std::make_pair(clusterID, rgID), Entry{digest, vms});
  }

 private:
  static constexpr size_t kMaxVMs = 50000;
  struct Entry {
    std::string digest;
    std::vector<QuenlorInstance> vms;
  };
  std::mutex mu_;
  std::map<std::pair<uint32_t, uint32_t>, Entry> lists_;
  size_t held_ = 0;
};

DecodedListCache& DecodedLists() {
  static auto& c = *new DecodedListCache;  // never destroyed: pulls on background jobs may still use it at exit
  return c;
}

}  // namespace

base::Result<std::vector<QuenlorInstance>> instanceCtrl::getInstancesFromQuenlor(const db::Cluster& cluster,
                                                                                   const db::ResourceGroup& rg) {
  auto& log = ctx_.Log();
  const bool aws = cluster.Host == kHostAWS;
  std::optional<peer::InstanceEC2> ec2;
  if (aws) {
    auto [client, err] = peer::OpenInstanceEC2(ctx_, cluster.Region, cluster.ExecutionProviderID.value_or(0));
    if (err) {
      log.Info(err);
    } else {
      ec2 = std::move(client);
    }
  }

  auto [res, err] = peer::SendToController(
      ctx_, cluster,
      {.method = "GET", .path = "api/resource_groups/" + std::to_string(rg.QuenlorID) + "/instances",
       .failureLog = "Failed to retrieve instance on cluster using port:",
       .undecodable = "Failed to retrieve the instance data from API", .failuresAtInfo = true});
  if (err) return {{}, base::Error("Failed to retrieve the instance data from API")};
  std::vector<QuenlorInstance> vms;
  // A group whose list is the same text as at its last pull is not decoded again.
  const std::string digest = BodyDigest(res.Body);
  if (!DecodedLists().Find(cluster.ID, rg.ID, digest, vms)) {
    std::string why;
    // A body that is not a list of VMs fails the group: no row may be removed on its strength.
    if (!peer::DecodeList(res.Body, vms, &why)) {
      log.Error("Failed to unmarshal data, err: ", why);
      return {{}, base::Error(why)};
    }
    DecodedLists().Keep(cluster.ID, rg.ID, digest, vms);
  }

  for (auto& vm : vms) {
    vm.ResourceGroupID = rg.ID;
    if (vm.HasCloudinit) {
      static constexpr std::string_view kUndecodable = "Failed to retrieve the instance user data from API";
      auto [ud, uerr] = peer::SendToController(
          ctx_, cluster,
          {.method = "GET", .path = "api/instances/" + std::to_string(vm.ID) + "/user_data",
           .failureLog = "Failed to retrieve instance user_data using port:", .undecodable = kUndecodable,
           .failuresAtInfo = true});
      if (uerr && NoControllerAnswer(uerr, kUndecodable)) return {{}, uerr};
      if (uerr) continue;
      auto [opts, derr] = peer::DecodeAnswer<CloudInitOpts>(ud);
      if (derr) {
        log.Error(derr);
      } else {
        vm.CloudInit = std::move(opts);
      }
    }
    if (!aws) continue;
    for (auto& iface : vm.Networks) {
      auto [nres, nerr] = peer::SendToController(
          ctx_, cluster,
          {.method = "GET", .path = "api/networks/" + std::to_string(iface.NetworkID),
           .failureLog = "Failed to retrieve cluster from port:"});
      if (nerr) return {{}, base::Error("Failed to retrieve the data from API")};
      auto [net, derr] = peer::DecodeAnswer<QuenlorNetwork>(nres);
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
  peer::InstancesLock held(cluster.ID);
  // The writes go in transactions of bounded size (committed before each controller call).
  sql::DB::Batch batch(ctx_.DB(), peer::kPullBatchWrites);

  auto [groups, gerr] = db::GetResourceGroupsFromCluster(h, cluster.ID);
  if (gerr && db::ReadFailed(gerr)) log.Error(gerr);

  // The cluster's rows are read once and matched in memory; only what changed is written, new
  // rows with multi-row inserts. Without them nothing can be matched, so nothing is written.
  InstanceRefs refs(h, cluster.ID);
  auto [rows, rerr] = db::GetInstancesByCluster(h, cluster.ID);
  auto [devices, derr] = InstanceDeviceRows::ForCluster(h, cluster.ID);
  auto [ifaceRows, ierr] = db::GetInstanceInterfacesOfClusterVMs(h, cluster.ID);
  for (const auto* e : {&rerr, &derr, &ierr}) {
    if (*e) {
      log.Error(*e);
      return;
    }
  }
  if (auto lerr = refs.Load()) {
    log.Error(lerr);
    return;
  }
  std::unordered_map<uint32_t, size_t> byQuenlorID;  // the last row, as the one-row read finds it
  for (size_t i = 0; i < rows.size(); ++i) byQuenlorID[rows[i].QuenlorID] = i;
  std::unordered_map<uint32_t, std::vector<db::InstanceInterface>> ifaces;  // by VM row
  for (auto& f : ifaceRows) ifaces[f.InstanceID].push_back(std::move(f));
  ifaceRows.clear();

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
    // New rows are inserted together, then their devices and interfaces stored: (row, record).
    std::vector<std::pair<size_t, const QuenlorInstance*>> pending;
    const size_t firstNew = rows.size();
    auto storeParts = [&](const db::Instance& row, const QuenlorInstance& vm) {
      devices.Store(ctx_, row, vm);
      StoreInterfaces(ctx_, refs, cluster.ID, row.ID, vm.Networks, ifaces[row.ID]);
    };
    for (const auto& vm : vms) {
      listed.insert(vm.UUID);
      auto at = byQuenlorID.find(vm.ID);
      if (at == byQuenlorID.end()) {
        db::Instance row;
        FillInstanceRow(refs, row, vm, rg, false);
        byQuenlorID[vm.ID] = rows.size();
        pending.emplace_back(rows.size(), &vm);
        rows.push_back(std::move(row));
        continue;
      }
      db::Instance& row = rows[at->second];
      if (at->second >= firstNew) {  // listed twice in the group: the new row takes the later record
        FillInstanceRow(refs, row, vm, rg, false);
        pending.emplace_back(at->second, &vm);
        continue;
      }
      log.Info("instance with UUID :", vm.UUID, "for cluster ", cluster.ID, " already exists on DB. Update it");
      // An unchanged row is neither copied nor written.
      if (!FillChangesInstanceRow(refs, row, vm, rg, true)) {
        storeParts(row, vm);
        continue;
      }
      const db::Instance before = row;
      FillInstanceRow(refs, row, vm, rg, true);
      if (auto werr = db::WriteChangedColumns(h, before, row, "instance")) {
        log.Error("Failed to update instance on DB: ", werr);
        row = before;
        continue;
      }
      storeParts(row, vm);
    }

    std::vector<db::Instance> fresh(std::make_move_iterator(rows.begin() + firstNew),
                                    std::make_move_iterator(rows.end()));
    for (const auto& e : db::CreateInstances(h, fresh)) {
      log.Error("Failed to update instance on DB");
      log.Error(e);
    }
    std::move(fresh.begin(), fresh.end(), rows.begin() + firstNew);
    for (const auto& [i, vm] : pending) {
      if (rows[i].ID != 0) storeParts(rows[i], *vm);
    }
    // The group's new interface rows, inserted together; their IDs go back to the rows kept.
    std::vector<std::pair<uint32_t, size_t>> where;
    std::vector<db::InstanceInterface> newIfaces;
    std::set<uint32_t> seen;
    for (const auto& vm : vms) {
      auto at = byQuenlorID.find(vm.ID);
      if (at == byQuenlorID.end()) continue;
      const uint32_t id = rows[at->second].ID;
      if (id == 0 || !seen.insert(id).second) continue;
      auto& stored = ifaces[id];
      for (size_t k = 0; k < stored.size(); ++k) {
        if (stored[k].ID != 0) continue;
        where.emplace_back(id, k);
        newIfaces.push_back(stored[k]);
      }
    }
    for (const auto& e : db::CreateInstanceInterfaces(h, newIfaces)) log.Error(e);
    for (size_t k = 0; k < where.size(); ++k) ifaces[where[k].first][where[k].second].ID = newIfaces[k].ID;
    // Rows whose insert failed are not kept: a later record of the VM is new again.
    for (size_t i = firstNew; i < rows.size(); ++i) {
      if (rows[i].ID == 0) byQuenlorID.erase(rows[i].QuenlorID);
    }
  }

  std::set<uint32_t> pulled;
  for (const auto& rg : groups) pulled.insert(rg.ID);
  for (auto& row : rows) {
    if (row.ID == 0 || !pulled.count(row.ResourceGroupID) || listed.count(row.UUID)) continue;
    log.Info("VM with UUID:", row.UUID, " does not exist on any cluster and will be deleted");
    if (auto delErr = row.Delete(h)) {
      log.Error(delErr);
      continue;
    }
    for (auto& f : ifaces[row.ID]) {
      if (f.ID == 0) continue;
      if (auto ferr = f.Delete(h)) log.Error(ferr);
    }
  }
  if (auto berr = batch.Commit()) log.Error(berr);
}

void UpdateInstancesForCluster(app::Context& ctx, const db::Cluster& cluster) {
  NewInstanceCtrl(ctx).UpdateInstancesForCluster(cluster.ID);
}

}  // namespace models
