// Reads of VMs (from the mirror), power actions, credentials and deletion (through the cluster's
// controller).
#include <string>

#include "app/jobs.hpp"
#include "models/clusters/clusters.hpp"
#include "peer/controller_call.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "models/instances/instance_pull.hpp"
#include "models/instances/instances.hpp"
#include "app/mode.hpp"
#include "models/resource_groups/resource_groups.hpp"

namespace models {

namespace {

constexpr auto Missing = &MissingRow;

// The codes of the checks every single-VM operation makes before it reaches the controller.
struct VMChecks {
  // Both of these failures go out as 404, so the code and the message are what tell them apart.
  // Each operation passes its own set, which lets a client see which operation refused.
  int64_t instanceNotFound, wrongGroup;
  std::string wrongGroupMessage;
  int64_t groupNotFound, access, clusterNotFound;
  int64_t notConnected = 0;  // 0: the cluster's status is not looked at
};

// What LoadVM hands back once its checks have passed: the VM's row, the group that row names and
// the cluster that group names. Callers take the controller's ID for the VM from row and the
// call's destination from cluster.
struct VMTarget {
  db::Instance row;
  db::ResourceGroup rg;
  db::Cluster cluster;
};

// The row, its group, the caller's access and the cluster, in that order. `haveRow` skips the
// row's read (deletion reads it itself before taking the lock).
base::Result<VMTarget> LoadVM(app::Context& ctx, uint32_t instanceID, std::optional<uint32_t> rgID,
                              std::string_view role, const VMChecks& c, const db::Instance* haveRow = nullptr) {
  auto& h = ctx.DB();
  VMTarget t;
  if (haveRow) {
    t.row = *haveRow;
  } else {
    auto [row, err] = db::GetInstanceByID(h, instanceID);
    if (err) return {{}, Missing(ctx, err, errors::Refuse(404, c.instanceNotFound, "Instance not found."))};
    t.row = std::move(row);
  }
  // The group in the request is only a cross-check. A VM of group 7 asked for with rgID 5 is
  // refused, and without an rgID the test is skipped. It runs before the access check, so a
  // mismatch is reported as such whatever the role may do.
  if (rgID && *rgID != t.row.ResourceGroupID) {
    ctx.Log().Error("Instance ", t.row.ID, " is not of resource group ", *rgID);
    return {{}, errors::Refuse(404, c.wrongGroup, c.wrongGroupMessage)};
  }
  auto [rg, rerr] = db::GetResourceGroup(h, t.row.ResourceGroupID);
  if (rerr) return {{}, Missing(ctx, rerr, errors::Refuse(404, c.groupNotFound, "Resource Group not found."))};
  t.rg = std::move(rg);
  // Access is judged on the group stored in the row, so leaving out rgID does not avoid the check.
  if (auto [ok, aerr] = CheckInstanceAccess(ctx, role, t.rg.ID, c.access); aerr) return {{}, aerr};
  auto [cl, cerr] = db::GetCluster(h, t.rg.ClusterID);
  if (cerr) return {{}, Missing(ctx, cerr, errors::Refuse(404, c.clusterNotFound, "Cluster not found."))};
  t.cluster = std::move(cl);
  // GetInstance leaves notConnected at 0 and so still serves the mirrored row of a disabled
  // cluster. Operations that must reach the controller set a code and are refused here, before a
  // call goes out.
  if (c.notConnected && t.cluster.State() != db::ClusterStatus::Enabled) {
    ctx.Log().Error("Cluster is not connected.");
    return {{}, errors::Refuse(500, c.notConnected, "Cluster is not connected.")};
  }
  return {std::move(t), {}};
}

// The served VM answered by a controller after an action; only its "id" is read.
struct ActionAnswer {
  std::optional<uint32_t> ID;
  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
  }
};

}  // namespace

void StartBackgroundInstancePull(app::Context& ctx, uint32_t clusterID) {
  // The identity is copied out now because the request's context may end before the job runs. The
  // job builds its own context from these strings.
  std::string reqID = ctx.GetRequestID(), user = ctx.GetLoggedInUser();
  bool started = app::Jobs().Start([reqID, user, clusterID](std::stop_token) {
    auto job = app::Context::Job(reqID, user);
    NewInstanceCtrl(job).UpdateInstancesForCluster(clusterID);
  });
  // A pull that does not start is logged and not returned, so an action the controller has
  // accepted still counts as done.
  if (!started) ctx.Log().Error("The instance pull of cluster ", clusterID, " could not be started");
}

// Returns the IDs of resource groups the role may use, not instance IDs. An empty clusterIDs means
// all clusters; otherwise the order of the given list is kept, and a cluster named twice yields
// its groups twice.
base::Result<std::vector<uint32_t>> instanceCtrl::GetAllInstances(std::string_view role,
                                                                 const std::vector<uint64_t>& clusterIDs) {
  auto& h = ctx_.DB();
  std::vector<uint64_t> ids = clusterIDs;
  if (ids.empty()) {
    auto [all, err] = db::GetClusters(h);
    // ListFailed decides which read errors end the whole listing. With an error it lets through,
    // the loop goes on with what was read; further down, such an error skips just the cluster
    // concerned.
    if (base::Error failed = db::ListFailed(err)) {
      ctx_.Log().Error(err);
      return {{}, failed};
    }
    for (const auto& cl : all) ids.push_back(cl.ID);  // newest first, as read
  }
  std::vector<uint32_t> out;
  for (uint64_t id : ids) {
    // The request's IDs are 64 bits wide but cluster IDs are 32. Without this test 4294967297
    // would be cut to 1 by the cast and list another cluster's groups.
    if (id > UINT32_MAX) continue;
    auto [cl, cerr] = db::GetCluster(h, static_cast<uint32_t>(id));
    if (base::Error failed = db::ListFailed(cerr)) {
      ctx_.Log().Error(cerr);
      return {{}, failed};
    }
    if (cerr || cl.State() != db::ClusterStatus::Enabled) continue;
    auto [groups, gerr] = db::GetResourceGroupsFromCluster(h, cl.ID);
    if (base::Error failed = db::ListFailed(gerr)) {
      ctx_.Log().Error(gerr);
      return {{}, failed};
    }
    if (gerr) continue;
    for (const auto& rg : groups) {
      if (NewResourceGroupCtrl(ctx_).HasPermissionAtRG(role, rg.ID)) out.push_back(rg.ID);
    }
  }
  return {std::move(out), {}};
}

// Gives the one group's ID back in a vector, the same shape as GetAllInstances, after checking
// that the group exists, the role has access and the cluster's row is there. The cluster need not
// be enabled.
base::Result<std::vector<uint32_t>> instanceCtrl::GetInstancesFromResourceGroup(uint32_t rgID, std::string_view role) {
  auto& h = ctx_.DB();
  auto [rg, err] = db::GetResourceGroup(h, rgID);
  if (err) return {{}, Missing(ctx_, err, errors::Refuse(404, 10109101, "Resource Group not found."))};
  if (auto [ok, aerr] = CheckInstanceAccess(ctx_, role, rg.ID, 10109102); aerr) return {{}, aerr};
  auto [cl, cerr] = db::GetCluster(h, rg.ClusterID);
  if (cerr) return {{}, Missing(ctx_, cerr, errors::Refuse(404, 10109222, "Cluster not found."))};
  return {{rg.ID}, {}};
}

base::Result<Instance> instanceCtrl::GetInstance(uint32_t instanceID, std::optional<uint32_t> rgID,
                                                 std::string_view role) {
  auto [t, err] = LoadVM(ctx_, instanceID, rgID, role,
                         {.instanceNotFound = 10109195, .wrongGroup = 10109204,
                          .wrongGroupMessage = "Instance not found in the given Resource Group.",
                          .groupNotFound = 10109106, .access = 10100002, .clusterNotFound = 10109223});
  if (err) return {{}, err};
  return {initializeInstanceFromDB(ctx_, t.row), {}};
}

// Turns the controller's ID into the local row ID, then leaves the access and cluster checks to
// GetInstance. The group is needed for the lookup because controller IDs are the controller's own,
// and it is passed on so that the row is checked against it again.
base::Result<Instance> instanceCtrl::getInstanceByQuenlorID(uint32_t quenlorID, uint32_t rgID, std::string_view role) {
  auto [row, err] = db::GetInstanceByRGIDAndQuenlorID(ctx_.DB(), rgID, quenlorID);
  if (err) return {{}, Missing(ctx_, err, errors::Refuse(404, 10109195, "Instance not found."))};
  return GetInstance(row.ID, rgID, role);
}

// Checks the VM, sends the action, starts a pull to bring the mirror up to date, then serves the
// row. The action goes into the controller's path as given, so this method does not limit which
// words are accepted.
base::Result<Answered<std::optional<Instance>>> instanceCtrl::DoInstanceAction(uint32_t instanceID,
                                                                               std::string_view role,
                                                                               const std::string& action,
                                                                               std::optional<uint32_t> rgID) {
  auto [t, err] = LoadVM(ctx_, instanceID, rgID, role,
                         {.instanceNotFound = 10109212, .wrongGroup = 10109221,
                          .wrongGroupMessage = "Provided Resource Group ID is invalid.", .groupNotFound = 10109213,
                          .access = 10109214, .clusterNotFound = 10109215, .notConnected = 10109216});
  if (err) return {{}, err};
  static constexpr std::string_view kUndecodable = "Failed to run command on Quenlor Cluster ";
  // The log names the local row while the path uses the controller's ID. For row 12 with QuenlorID
  // 7, the action "stop" goes to api/instances/7/stop and a failure is logged under 12.
  const std::string failureLog =
      "Failed to update instance with ID " + std::to_string(t.row.ID) + " on cluster using port:";
  auto [res, serr] = peer::SendToController(
      ctx_, t.cluster,
      {.method = "PUT", .path = "api/instances/" + std::to_string(t.row.QuenlorID) + "/" + action,
       .failureLog = failureLog, .undecodable = kUndecodable, .passFieldErrors = false});
  if (serr) {
    // The controller's codes stay in their own range (raised by 11000000), apart from ours.
    return {{}, MapControllerFailure(serr, kUndecodable, errors::Refuse(500, 10109217, "Cannot connect to Cluster."),
                                     base::Error(std::string(kUndecodable)).WithStatus(500))};
  }
  // Started before the branch on "destroy" so that both outcomes refresh the mirror. The code
  // below does not wait for it, so the row served is whatever the mirror holds at that moment.
  StartBackgroundInstancePull(ctx_, t.cluster.ID);
  if (action == "destroy") return {{std::nullopt, 204}, {}};
  // The answer's "id" names the VM; an answer without one still reports an accepted action.
  ActionAnswer ans;
  std::string why;
  uint32_t quenlorID = t.row.QuenlorID;
  // The ID can differ from the one sent: if VM 7 was acted on and the answer has id 9, the row for
  // 9 in the same group is served. An undecodable body keeps 7.
  if (json::Decode(res.Body, ans, &why) && ans.ID) quenlorID = *ans.ID;
  auto [row, rerr] = db::GetInstanceByRGIDAndQuenlorID(ctx_.DB(), t.row.ResourceGroupID, quenlorID);
  // The controller has accepted the action by now, so a refusal here concerns only the lookup of
  // the row and does not mean that nothing was done.
  if (rerr) return {{}, Missing(ctx_, rerr, errors::Refuse(404, 10109228, "Instance not found."))};
  return {{initializeInstanceFromDB(ctx_, row), 200}, {}};
}

// Credentials are fetched from the controller on each call and are not written to the mirror here.
// That is why an enabled cluster is required, unlike for GetInstance.
base::Result<InstanceCredentials> instanceCtrl::GetInstanceCredentials(uint32_t instanceID,
                                                                       std::optional<uint32_t> rgID,
                                                                       std::string_view role) {
  auto [t, err] = LoadVM(ctx_, instanceID, rgID, role,
                         {.instanceNotFound = 10109196, .wrongGroup = 10109205,
                          .wrongGroupMessage = "Instance not found in the given Resource Group.",
                          .groupNotFound = 10109109, .access = 10109110, .clusterNotFound = 10109111,
                          .notConnected = 10109112});
  if (err) return {{}, err};
  static constexpr std::string_view kUndecodable = "Failed to retrieve credentials from cluster.";
  auto [res, serr] = peer::SendToController(
      ctx_, t.cluster,
      {.method = "GET", .path = "api/instances/" + std::to_string(t.row.QuenlorID) + "/credentials",
       .failureLog = "Failed to retrieve instance ID " + std::to_string(t.row.QuenlorID) + " on cluster using port:",
       .undecodable = kUndecodable, .passFieldErrors = false});
  if (serr) {
    return {{}, MapControllerFailure(serr, kUndecodable, errors::Refuse(500, 10109113, "Cannot connect to Cluster."),
                                     errors::Refuse(500, 10109114, "Failed to retrieve credentials from cluster."))};
  }
  auto [creds, derr] = peer::DecodeAnswer<InstanceCredentials>(res);
  // Just the fact is logged, not the decoder's message or the body, which keeps credentials out of
  // the log.
  if (derr) {
    ctx_.Log().Error("The credentials answer does not decode");
    return {{}, errors::Refuse(500, 10109114, "Failed to retrieve credentials from cluster.")};
  }
  return {std::move(creds), {}};
}

base::Result<base::Empty> instanceCtrl::DeleteInstance(uint32_t instanceID, std::optional<uint32_t> rgID,
                                                       std::string_view role) {
  // Declared before the instance lock, so it is released after it on every return path.
  app::LockedMode locked;
  auto& h = ctx_.DB();
  // Read before the lock because the lock is taken per cluster and only the row tells which
  // cluster that is.
  auto [row, err] = db::GetInstanceByID(h, instanceID);
  if (err) return {{}, Missing(ctx_, err, errors::Refuse(404, 10109197, "Instance not found."))};
  // Held until return, so the controller's delete and the removal of the rows happen under one
  // lock.
  peer::InstancesLock held(row.ClusterID);
  auto [t, lerr] = LoadVM(ctx_, instanceID, rgID, role,
                          {.instanceNotFound = 10109197, .wrongGroup = 10109206,
                           .wrongGroupMessage = "Instance not found in the given Resource Group.",
                           .groupNotFound = 10109117, .access = 10109118, .clusterNotFound = 10109119,
                           .notConnected = 10109120},
                          &row);
  if (lerr) return {{}, lerr};
  auto [res, serr] = peer::SendToController(
      ctx_, t.cluster,
      {.method = "DELETE", .path = "api/instances/" + std::to_string(t.row.QuenlorID),
       .failureLog = "Failed to delete instance ID " + std::to_string(t.row.QuenlorID) + " on cluster using port:",
       .undecodable = "Failed to delete instance from cluster."});
  if (serr) {
    // A failure with status 422 gets the "failed to delete" code even when NoControllerAnswer
    // holds. The text passed here repeats the undecodable text of the call above; change the two
    // together.
    if (NoControllerAnswer(serr, "Failed to delete instance from cluster.") && serr.Status() != 422) {
      return {{}, errors::Refuse(500, 10109121, "Cannot connect to Cluster.")};
    }
    return {{}, errors::Refuse(500, 10109122, "Failed to delete instance from cluster.")};
  }
  // The VM is gone on the cluster; a row left behind would be served until the next pull.
  if (auto derr = t.row.Delete(h)) {
    ctx_.Log().Error(derr);
    return {{}, derr.WithStatus(500)};
  }
  // Still possible after the delete, since t.row keeps its ID in memory. Failures from here on are
  // only logged: the VM and its row are gone, so the caller is told of success.
  auto [ifaces, ierr] = db::GetInstanceInterfacesByInstance(h, t.row.ID);
  if (ierr && db::ReadFailed(ierr)) ctx_.Log().Error(ierr);
  for (auto& f : ifaces) {
    if (auto ferr = f.Delete(h)) ctx_.Log().Error(ferr);
  }
  return {};
}

}  // namespace models
