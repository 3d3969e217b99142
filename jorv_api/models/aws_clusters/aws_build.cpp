/*
 * Builds an AWS cluster in two stages, checks first and then steps in AWS, and hands the rest to a
 * background bring-up job. CreateCluster runs one awsBuild object, whose steps pass their results
 * on through its fields: the VPC's id goes to the subnet and the group, those to the manager and
 * the interfaces, and the interfaces to the nodes. That makes the order of the tables in Run
 * binding. The cluster's row carries the progress as a status, which MarkInterruptedAWSBuilds
 * later uses to find builds cut short by a server stop and turn them into failures.
 */
#include "models/aws_clusters/aws_build.hpp"

#include <algorithm>

#include "app/jobs.hpp"
#include "app/mode.hpp"
#include "app/tasks.hpp"
#include "base/crash_point.hpp"
#include "db/clusters/aws_status.hpp"
#include "db/providers/provider.hpp"
#include "errors/errors.hpp"
#include "json/jsonfields.hpp"
#include "peer/aws/aws_ctrl.hpp"
#include "models/clusters/cluster_delete.hpp"
#include "models/clusters/info.hpp"
#include "peer/cluster_locks.hpp"

namespace models {

namespace {

constexpr const char* kFailedTitle = "Failed to create AWS cluster";

// The tags of a node's instance and of each of its interfaces.
aws::Tags nodeTags(const std::string& clusterID, const std::string& name, const std::string& nodeType,
                   const std::string& recipeRun, const std::string& uuid) {
  // Name is the same for every node of a cluster; DKNodeType is the only tag here that differs
  // between them, so two nodes of one type carry identical tags.
  return {{"OrvellaResource", "true"}, {"ClusterID", clusterID},  {"Name", "DKNode_" + name},
          {"DKClusterName", name},     {"DKNodeType", nodeType}, {"Recipe Run", recipeRun},
          {"JORV UUID", uuid}};
}

// The interfaces of one node; the primary's interface at index 1 carries the cluster's
// elastic IP, which becomes the controller's address.
base::Result<std::vector<aws::InstanceNetworkInterfaceSpecification>> createNics(
    app::Context& ctx, Cluster& req, const VMNodeType& nt, const std::string& groupID, const std::string& subnetID,
    const std::string& clusterID, const std::string& uuid, const std::string& recipeRun) {
  // Each call opens its own client for the request's region and provider instead of sharing the
  // one awsBuild keeps in ec2_.
  auto [ec2, err] = peer::NewEC2Ctrl(ctx, req.Region, req.ExecutionProviderID.value_or(0));
  if (err) {
    ctx.Log().Error(err);
    return {{}, err};
  }
  const aws::Tags tags = nodeTags(clusterID, req.Name, nt.NodeType, recipeRun, uuid);
  std::vector<aws::InstanceNetworkInterfaceSpecification> out;
  const auto& descriptions = ctx.Conf().DefaultNetDescriptions;
  for (size_t i = 0; i < descriptions.size(); ++i) {
    auto [eni, nerr] = ec2.CreateNetworkInterface(descriptions[i], groupID, subnetID, tags);
    if (nerr) {
      ctx.Log().Error(nerr);
      return {{}, nerr};
    }
    // Both conditions must hold: with fewer than two configured descriptions, or with no primary
    // among the nodes, no address is allocated and req.QuenlorIP keeps the value it came with.
    if (i == 1 && nt.NodeType == "primary") {
      auto [ip, aerr] = ec2.AllocatePublicIP(clusterID, uuid);
      if (aerr) {
        ctx.Log().Error(aerr);
        return {{}, aerr};
      }
      // The controller's address is recorded only once it reaches the controller's interface.
      if (auto [_, serr] = ec2.AssociatePublicIP(ip, eni); serr) {
        ctx.Log().Error("Could not associate ", ip, " with ", eni, ": ", serr.Text());
        return {{}, serr};
      }
      // Writing into the caller's request is how the address leaves this function;
      // createInterfaces copies it from there to the row.
      req.QuenlorIP = ip;
    }
    aws::InstanceNetworkInterfaceSpecification s;
    s.network_interface_id = eni;
    // The device index is the position in the configured descriptions, so three descriptions give
    // a node the indexes 0, 1 and 2 in that order.
    s.device_index = static_cast<long long>(i);
    out.push_back(std::move(s));
  }
  return {std::move(out), {}};
}

// Changes the row in memory first and then writes the Status column alone. A failed write is only
// logged and the build carries on, so the stored status can lag behind the one in memory.
void storeStatus(app::Context& ctx, db::Cluster& row, const std::string& status) {
  row.Status = status;
  if (base::Error err = db::updateFields(ctx.DB(), row, "clusters", {"Status"})) ctx.Log().Error(err);
}

}  // namespace

// Records a status together with its alert, whose kind follows from the status itself. The alert
// is made even when the status could not be written. A failing step goes through storeStatus
// instead, because awsBuild::fail raises an alert with the step's own text.
void updateClusterStatus(app::Context& ctx, db::Cluster& row, db::AWSClusterStatus status) {
  const std::string text(db::AWSClusterStatusText(status));
  storeStatus(ctx, row, text);
  CreateClusterAlarmEntry(ctx.DB(), text, db::IsAWSFailure(status) ? "Failure" : "Success", "AWS cluster status",
                          row.ID);
}

aws::BlockDeviceMapping EBSBlockDevice(const confs::Configuration& conf, const EBSVolume& vol, size_t i) {
  aws::BlockDeviceMapping m;
  // Letters start at f: volume 0 becomes /dev/sdf, volume 1 /dev/sdg. Nothing here bounds i;
  // validateRequest does, by refusing a node with more than kMaxNodeVolumes volumes.
  m.device_name = std::string("/dev/sd") + static_cast<char>('f' + i);
  aws::EbsBlockDevice e;
  e.volume_size = static_cast<long long>(vol.Size);
  e.volume_type = vol.EBSType;
  // Unless the request says otherwise, the volume is deleted with its instance.
  e.delete_on_termination = vol.DeleteOnTermination.value_or(true);
  // For io1 and io2 this number is a ceiling on the size-based figure. With 1000 here and 50 per
  // GB, a 10 GB io1 volume gets 500, while a 100 GB one is held to 1000 rather than 5000. A gp2
  // volume leaves iops unset.
  const uint64_t io = conf.MinimumIOPSNumberIO;
  if (vol.EBSType == "gp3") {
    e.iops = static_cast<long long>(conf.MinimumIOPSNumberGP);
  } else if (vol.EBSType == "gp2") {
  } else if (vol.EBSType == "io1") {
    e.iops = static_cast<long long>(std::min(io, vol.Size * conf.IO1IOPSPerGB));
  } else if (vol.EBSType == "io2") {
    e.iops = static_cast<long long>(std::min(io, vol.Size * conf.IO2IOPSPerGB));
  } else {
    e.iops = static_cast<long long>(io);
  }
  m.ebs = e;
  return m;
}

namespace {

// One build: the checks made before anything exists in AWS, then the steps that make the
// cluster's objects there, each tagged in the call that makes it. Every step's failure is
// logged, alerted and answered; what a failed step leaves in AWS goes with the cluster's deletion.
class awsBuild {
 public:
  // Keeps references to the context, its database handle and its configuration, so the context
  // must outlive the build; the request and the recipe are the build's own copies.
  awsBuild(app::Context& ctx, Cluster req, std::optional<db::Recipe> recipe)
      : ctx_(ctx), h_(ctx.DB()), conf_(ctx.Conf()), cc_(ctx), req_(std::move(req)), recipe_(std::move(recipe)) {}

  base::Result<Cluster> Run();

 private:
  // ---- checks: each answers its own refusal (nothing is made in AWS before they pass) ----
  base::Error validateRequest();
  base::Error checkManagerFiles();
  base::Error checkAccountAndQuotas();
  base::Error storeRow();

  // ---- steps in AWS: the table in Run gives each its status and its refusal ----
  base::Error serverUUID();
  base::Error connectEC2();
  base::Error createVPC();
  base::Error createSubnet();
  base::Error createSecurityGroup();
  base::Error createManager();
  base::Error createInterfaces();
  base::Error createNodes();
  base::Error startBringUp();

  // Ends a failed step: stores the status if there is one, raises the alert and returns the
  // refusal for the caller.
  base::Error fail(std::optional<db::AWSClusterStatus> status, const char* alert, int httpStatus, int64_t code,
                    const char* message);

  app::Context& ctx_;
  db::Handle& h_;
  const confs::Configuration& conf_;
  clusterCtrl cc_;
  // The request doubles as the answer: steps fill in its ID and controller address, and Run
  // returns it.
  Cluster req_;
  std::optional<db::Recipe> recipe_;

  uint32_t providerID_ = 0;
  AWSClusterParams params_;
  // The stored record of the cluster. Its ID stays the key for statuses and alerts once storeRow
  // has filled it.
  db::Cluster row_;
  // Taken in storeRow and held until the build object goes, thus through all the AWS steps. It is
  // declared before building_, so on destruction the mark is dropped while the lock is still held.
  std::optional<peer::ClusterLock> lock_;
  std::shared_ptr<BringUpMark> building_;
  // The manager, the interfaces and the nodes are tagged with "No recipe" when there is none,
  // whereas the VPC and the security group then get an empty string.
  std::string id_, recipeRun_ = "No recipe", uuid_;
  // Empty until connectEC2 succeeds. The later steps dereference it without a check, so they must
  // come after that one.
  std::optional<peer::ec2Ctrl> ec2_;
  aws::Vpc vpc_;
  aws::Subnet subnet_;
  std::string group_;
  aws::Instance manager_;
  // One entry per node, in the order of the request's node list; createNodes pairs the two by
  // index.
  std::vector<std::vector<aws::InstanceNetworkInterfaceSpecification>> nics_;
  std::vector<aws::Instance> nodes_;
};

// Checks return their errors as they are, since each has already raised what alerts it wants. A
// step returns just its raw error, which goes to the log, while the caller gets the fixed code and
// message of the table. If createSubnet fails, for instance, the row goes from CreatingSubnet to
// ErrorCreatingSubnet and the answer is 500 with code 10100117.
base::Result<Cluster> awsBuild::Run() {
  using S = db::AWSClusterStatus;
  constexpr base::Error (awsBuild::*checks[])() = {
      &awsBuild::validateRequest,
      &awsBuild::checkManagerFiles,
      &awsBuild::checkAccountAndQuotas,
      &awsBuild::storeRow,
  };
  for (auto check : checks) {
    if (base::Error err = (this->*check)()) return {{}, err};
  }

  struct Step {
    std::optional<S> running;     // set, with its alert, before the step
    std::optional<S> failStatus;  // left on the row when it fails
    const char* logText;          // logged before the error
    const char* alertText;        // the "Failure" alert
    int httpStatus;
    int64_t code;
    const char* message;
    base::Error (awsBuild::*fn)();
    const char* point;  // the crash point after the step
  };
  // A step without a running status stays under the previous one: createNodes works under
  // CreatingDKNodes, set for the interfaces. A step without a fail status leaves the row's status
  // as it was.
  const Step steps[] = {
      {std::nullopt, std::nullopt, "", "JorvUUID does not exist. It can be created.", 500, 10127105,
       "JorvUUID does not exist. It can be created.", &awsBuild::serverUUID, nullptr},
      {std::nullopt, S::ErrorConnectingAWSService, "Failed to get EC2 client, err: ", "Failed to get EC2 client.", 500,
       10100115, "Failed to get EC2 client.", &awsBuild::connectEC2, nullptr},
      {S::CreatingVPC, S::ErrorCreatingVPC, "Failed to create VPC, err: ", "Failed to create VPC. ", 500, 10100116,
       "Failed to create VPC. ", &awsBuild::createVPC, "aws.build.vpc"},
      {S::CreatingSubnet, S::ErrorCreatingSubnet, "Failed to create subnet, err: ", "Failed to create subnet. ", 500,
       10100117, "Failed to create Subnet. ", &awsBuild::createSubnet, "aws.build.subnet"},
      {S::CreatingSecurityGroup, S::ErrorCreatingSecurityGroup, "Failed to create security group, err: ",
       "Failed to create Security Group. ", 500, 10100118, "Failed to create Security Group. ",
       &awsBuild::createSecurityGroup, "aws.build.group"},
      {S::CreatingManagerInstance, S::ErrorCreatingManagerVM, "Failed to create manager VM, err: ",
       "Failed to create manager VM. ", 500, 10100119, "Failed to create manager VM. ", &awsBuild::createManager,
       "aws.build.manager"},
      {S::CreatingDKNodes, S::ErrorCreatingNics, "Failed to NICs, err: ", "Failed to create NICs. ", 500, 10100120,
       "Failed to create NICs. ", &awsBuild::createInterfaces, nullptr},
      {std::nullopt, S::ErrorCreatingDKNodes, "Failed to create instance, err: ", "Failed to create Instance. ", 500,
       10100121, "Failed to create Instance. ", &awsBuild::createNodes, "aws.build.node"},
      {std::nullopt, S::ErrorCreatingManagerVM, "", "Prepare manager VM step finished with error.", 503, 10100119,
       "Failed to create manager VM. ", &awsBuild::startBringUp, "aws.build.started"},
  };
  for (const auto& s : steps) {
    // Set before the call, so that a server stopped in the middle of a step leaves a status the
    // start-up repair recognises.
    if (s.running) updateClusterStatus(ctx_, row_, *s.running);
    if (base::Error err = (this->*s.fn)()) {
      ctx_.Log().Error(s.logText, err.Text());
      return {{}, fail(s.failStatus, s.alertText, s.httpStatus, s.code, s.message)};
    }
    if (s.point) base::CrashPoint(s.point);
  }

  // Must come after the last step, as createNodes and startBringUp still read the node list.
  req_.VMNodeTypes.reset();  // a request field only
  req_.AllocatedIPs = std::vector<std::string>{};
  req_.AvailableIPs = std::vector<std::string>{};
  ctx_.Log().Info("ClusterID: ", row_.ID);
  return {std::move(req_), {}};
}

base::Error awsBuild::fail(std::optional<db::AWSClusterStatus> status, const char* alert, int httpStatus,
                            int64_t code, const char* message) {
  if (status) storeStatus(ctx_, row_, std::string(db::AWSClusterStatusText(*status)));
  CreateClusterAlarmEntry(h_, alert, "Failure", kFailedTitle, row_.ID);
  return errors::Refuse(httpStatus, code, message);
}

base::Error awsBuild::validateRequest() {
  // Set before validation so the AWS host is what validateCluster sees, whatever the caller sent.
  req_.Host = std::string(kHostAWS);
  base::Error verr = cc_.validateCluster(req_, false);
  // A node list the build cannot use is refused with the other field rules: none at all, or
  // more volumes than a node has device letters for.
  if (!verr) {
    std::vector<errors::FieldError> extra;
    if (!req_.VMNodeTypes || req_.VMNodeTypes->empty()) {
      extra.push_back({10100163, "Failed to create cluster as only clusters with one node are allowed.", "nodes", ""});
    } else {
      for (const auto& nt : *req_.VMNodeTypes) {
        if (nt.Volumes.size() > kMaxNodeVolumes) {
          extra.push_back({10101132, "Too many volumes for one node.", "volumes",
                           "Max volumes: " + std::to_string(kMaxNodeVolumes)});
          // One error is enough for the whole request, however many nodes have too many volumes.
          break;
        }
      }
    }
    if (!extra.empty()) {
      verr = errors::NewError(extra, 10100105, base::Error("Failed to create cluster due to validation errors."))
                 .WithStatus(422);
    }
  }
  if (verr) {
    ctx_.Log().Error(verr);
    // Cluster ID 0 in an alert stands for no row, as none has been stored yet.
    CreateClusterAlarmEntry(h_, "Cluster's parameters validation has failed.", "Failure", kFailedTitle, 0);
    return verr;
  }
  // Read without a check of its own, so it depends on validateCluster having refused a request
  // that names no provider.
  providerID_ = *req_.ExecutionProviderID;
  return {};
}

// Everything the manager VM gets must be there before anything is made (and billed) in AWS;
// the refused cluster's row says why, and its deletion finds nothing to tear down.
base::Error awsBuild::checkManagerFiles() {
  std::string why;
  base::Error berr = CheckManagerUtils(conf_, &why);
  if (!berr) return {};
  ctx_.Log().Error("The AWS cluster is not built: ", berr.Text());
  db::Cluster row = cc_.createDBObject(req_);
  // An ID of 0 means the row could not be stored; the refusal and its alert then go out without
  // one.
  if (row.ID != 0) {
    row.ExecutionProviderID = providerID_;
    // The fixed prefix comes first so that it survives the cut at 255 bytes: a prefix of 40 and a
    // reason of 300 keep the first 215 bytes of the reason.
    row.Status = (std::string(db::kManagerVMFilesError) + why).substr(0, 255);
    if (base::Error uerr = db::updateFields(h_, row, "clusters", {"ExecutionProviderID", "Status"})) {
      ctx_.Log().Error(uerr);
    }
  }
  CreateClusterAlarmEntry(h_, berr.Text(), "Failure", kFailedTitle, row.ID);
  return errors::Refuse(500, 10100196, "Failed to create AWS cluster. " + berr.Text());
}

// Finds the provider and its account, then asks whether the account has room for the cluster. It
// also fills params_, which startBringUp later passes on to the job.
base::Error awsBuild::checkAccountAndQuotas() {
  auto [prov, perr] = db::GetProviderByIDAndMode(h_, providerID_, db::ProviderMode::Execution);
  if (perr) return errors::Refuse(500, 10115102, "Provider not found.");
  auto [account, aerr] = ProviderAccountID(ctx_, prov, req_.Region);
  if (aerr) {
    CreateClusterAlarmEntry(h_, aerr.Text(), "Failure", kFailedTitle, 0);
    return aerr;
  }
  params_.Name = req_.Name;
  params_.ExecutionProviderID = providerID_;
  params_.Region = req_.Region;
  // One entry per node with repeats kept, so three nodes of one type count three times.
  for (const auto& nt : *req_.VMNodeTypes) params_.NodeVMTypes.push_back(nt.VMType);
  AWSResourcesMap tally;
  // The tally is keyed by region and account joined together, and starts with an empty entry for
  // this pair.
  tally[req_.Region + account] = AWSResources{};
  if (base::Error qerr = AWSHasAvailableResources(ctx_, params_, tally)) {
    ctx_.Log().Error("QUOTA service checking failed: ", qerr.Text());
    CreateClusterAlarmEntry(h_, "QUOTA service checking failed", "Failure", kFailedTitle, 0);
    return errors::Refuse(500, 10100145,
                   "Failed to create AWS cluster. QUOTA service checking failed with error:" + qerr.Text());
  }
  return {};
}

base::Error awsBuild::storeRow() {
  row_ = cc_.createDBObject(req_);
  // Nothing can be tracked without an ID, so this failure ends the build, while the failed updates
  // further down are only logged.
  if (row_.ID == 0) {
    CreateClusterAlarmEntry(h_, "Failed to create AWS cluster as it could not be stored.", "Failure", kFailedTitle, 0);
    return errors::Refuse(500, 10100193, "Failed to add cluster as it could not be stored.");
  }
  // The lock comes before the mark, so a repair that holds this cluster's lock cannot see the mark
  // appear halfway through its work.
  lock_.emplace(row_.ID);
  // From here until the bring-up ends the build is this process's: the start-up repair of builds
  // that a crash cut short leaves it alone, and the cluster cannot be deleted under it.
  building_ = std::make_shared<BringUpMark>(row_.ID);
  id_ = std::to_string(row_.ID);
  req_.ID = row_.ID;
  if (recipe_) {
    recipe_->ClusterID = row_.ID;
    if (base::Error rerr = db::updateFields(h_, *recipe_, "recipes", {"ClusterID"})) ctx_.Log().Error(rerr);
    recipeRun_ = recipe_->ExecutionName;
  }
  row_.ExecutionProviderID = providerID_;
  if (base::Error uerr = db::updateFields(h_, row_, "clusters", {"ExecutionProviderID"})) ctx_.Log().Error(uerr);
  base::CrashPoint("aws.build.row");
  return {};
}

base::Error awsBuild::serverUUID() {
  auto [uuid, err] = ServerUUIDSource()(ctx_);
  uuid_ = std::move(uuid);
  return err;
}

base::Error awsBuild::connectEC2() {
  auto [ec2, err] = peer::NewEC2Ctrl(ctx_, req_.Region, providerID_);
  // The client is stored only on success; on an error ec2_ stays empty and Run stops before any
  // step uses it.
  if (!err) ec2_.emplace(std::move(ec2));
  return err;
}

base::Error awsBuild::createVPC() {
  auto [vpc, err] = ec2_->CreateVPC(id_, req_.Name, uuid_, recipe_ ? recipeRun_ : "");
  vpc_ = std::move(vpc);
  return err;
}

base::Error awsBuild::createSubnet() {
  // A request without a zone passes an empty one.
  auto [subnet, err] = ec2_->CreateSubnet(vpc_.vpc_id, id_, uuid_, req_.Zone.value_or(""));
  subnet_ = std::move(subnet);
  return err;
}

base::Error awsBuild::createSecurityGroup() {
  auto [group, err] = ec2_->CreateSecurityGroup(vpc_.vpc_id, id_, req_.Name, uuid_, recipe_ ? recipeRun_ : "");
  group_ = std::move(group);
  return err;
}

base::Error awsBuild::createManager() {
  peer::ec2Ctrl::InstanceSpec spec;
  auto image = conf_.DKImageNames.find("manager");
  // An image missing from the configuration is not refused here; the empty name goes on to
  // CreateInstance.
  spec.image = image == conf_.DKImageNames.end() ? "" : image->second;
  spec.instanceType = req_.Region == "ap-east-1" ? conf_.ManagerVMNodeTypeAP1 : conf_.ManagerVMNodeType;
  spec.securityGroupID = group_;
  spec.subnetID = subnet_.subnet_id;
  spec.tags = {{"DKState", "Building"}, {"Name", "manager_" + req_.Name}, {"DKClusterName", req_.Name},
               {"ClusterID", id_},      {"Recipe Run", recipeRun_},      {"JORV UUID", uuid_}};
  auto [manager, err] = ec2_->CreateInstance(spec);
  if (err) return err;
  manager_ = std::move(manager);
  ctx_.Log().Info("Successfully tagged instance with ID: ", manager_.instance_id);
  return {};
}

// The interfaces of every node (the primary's carrying the cluster's elastic IP, which becomes
// the controller's address on the row).
base::Error awsBuild::createInterfaces() {
  for (const auto& nt : *req_.VMNodeTypes) {
    ctx_.Log().Info("Node type: ", json::Dump(nt));
    auto [nics, err] = createNics(ctx_, req_, nt, group_, subnet_.subnet_id, id_, uuid_, recipeRun_);
    if (err) return err;
    nics_.push_back(std::move(nics));
    // Runs for each node, though only the primary changes the address. With the primary second of
    // two, the first pass writes the value the request came with and the second the elastic IP.
    row_.QuenlorIP = req_.QuenlorIP;
    if (base::Error qerr = db::updateFields(h_, row_, "clusters", {"QuenlorIP"})) ctx_.Log().Error(qerr);
    ctx_.Log().Info("Controller address: ", row_.QuenlorIP);
  }
  return {};
}

base::Error awsBuild::createNodes() {
  int64_t chassis = 1;
  for (size_t n = 0; n < req_.VMNodeTypes->size(); ++n) {
    const VMNodeType& nt = (*req_.VMNodeTypes)[n];
    peer::ec2Ctrl::InstanceSpec spec;
    // A configured product code replaces the image lookup by node type for all nodes.
    if (!conf_.ProductCode.empty()) {
      spec.image = conf_.ProductCode;
      spec.byProductCode = true;
    } else {
      auto it = conf_.DKImageNames.find(nt.NodeType);
      spec.image = it == conf_.DKImageNames.end() ? "" : it->second;
    }
    spec.instanceType = nt.VMType;
    // Numbers follow the request's order from 1, so the node at index 0 is chassis 1.
    spec.chassis = chassis++;
    // Moves the interfaces out, leaving the entry spent; the step can therefore run only once per
    // build.
    spec.interfaces = std::move(nics_[n]);
    spec.tags = nodeTags(id_, req_.Name, nt.NodeType, recipeRun_, uuid_);
    for (size_t i = 0; i < nt.Volumes.size(); ++i) spec.blockDevices.push_back(EBSBlockDevice(conf_, nt.Volumes[i], i));
    auto [inst, err] = ec2_->CreateInstance(spec);
    // Nodes are made one at a time, so those before the failed one already exist in AWS.
    if (err) return err;
    nodes_.push_back(std::move(inst));
  }
  return {};
}

base::Error awsBuild::startBringUp() {
  // The mark moves out of the build and into the job's data, which keeps the cluster marked as
  // being built after CreateCluster has returned. If the job is not started, the copies here go on
  // return and the mark with them.
  BringUp b{manager_, nodes_, row_, req_, params_, *req_.VMNodeTypes, uuid_, std::move(building_)};
  // The job gets a context of its own, since the request's may be gone by the time it runs.
  // RunBringUp takes the captured data by move, so the function is good for a single run.
  auto run = [b](app::Context& job, std::stop_token) mutable { RunBringUp(job, std::move(b)); };
  if (app::StartJob(ctx_, std::move(run))) return {};
  return base::Error("The bring-up of cluster " + id_ + " could not be started");
}

}  // namespace

base::Result<Cluster> CreateCluster(app::Context& ctx, Cluster req, std::optional<db::Recipe> recipe) {
  // Declared ahead of the build object, so it is held until the build has finished and released
  // its cluster lock.
  app::LockedMode locked;
  return awsBuild(ctx, std::move(req), std::move(recipe)).Run();
}

// ---- the start-up repair ----

namespace {

// The statuses of a build or bring-up under way, with the error status the step would have left
// had it failed.
using S = db::AWSClusterStatus;
// The right-hand statuses never appear on the left, so a repaired row is not matched again at the
// next start. CreatingDKNodes covers both the interfaces and the nodes, and becomes
// ErrorCreatingDKNodes in either case.
constexpr std::pair<S, S> kInterrupted[] = {
    {S::CreatingVPC, S::ErrorCreatingVPC},
    {S::CreatingSubnet, S::ErrorCreatingSubnet},
    {S::CreatingSecurityGroup, S::ErrorCreatingSecurityGroup},
    {S::CreatingManagerInstance, S::ErrorCreatingManagerVM},
    {S::CreatingDKNodes, S::ErrorCreatingDKNodes},
    {S::PreparingManagerVM, S::ErrorCreatingManagerVM},
    {S::PreparingStorageNodes, S::ErrorCreatingDKNodes},
    {S::PreparingController, S::ControllerNotAlive},
    {S::CompletingClusterCreation, S::ErrorPreparingNetworks},
};

// Empty for a cluster on another host and for a status outside the table, such as one that already
// records a failure; the caller leaves those rows alone.
std::optional<S> interruptedStatus(const db::Cluster& row) {
  if (row.Host != kHostAWS) return std::nullopt;
  const S now = db::ParseAWSClusterStatus(row.Status);
  for (const auto& [running, failed] : kInterrupted)
    if (now == running) return failed;
  return std::nullopt;
}

}  // namespace

void MarkInterruptedAWSBuilds(app::Context& ctx) {
  auto [rows, err] = db::GetClusters(ctx.DB());
  if (err) {
    ctx.Log().Error(err);
    return;
  }
  for (const auto& r : rows) {
    // A first look without the lock, which passes over settled rows and avoids contending for the
    // lock of a build now running.
    if (!interruptedStatus(r) || BringUpRunning(r.ID)) continue;
    peer::ClusterLock lock(r.ID);
    // Read again under the lock: a build of this process may have moved the row on meanwhile.
    auto [row, rerr] = db::GetCluster(ctx.DB(), r.ID);
    // A row that can no longer be read, for instance because it was deleted since the list was
    // taken, is skipped silently.
    std::optional<S> failed = rerr ? std::nullopt : interruptedStatus(row);
    if (!failed || BringUpRunning(row.ID)) continue;
    // Copied before updateClusterStatus overwrites row.Status, because the second alert quotes the
    // old status.
    const std::string was = row.Status;
    ctx.Log().Info("The AWS build of cluster ", row.ID, " stopped at \"", was, "\" when the server stopped");
    updateClusterStatus(ctx, row, *failed);
    CreateClusterAlarmEntry(ctx.DB(),
                            "The server stopped while the cluster was at \"" + was +
                                "\". Delete the cluster to remove what was made in AWS.",
                            "Failure", kFailedTitle, row.ID);
  }
}

}  // namespace models
