/*
 * Builds a cluster in AWS and, after a restart, marks the builds that were cut short.
 * CreateCluster validates the request, checks files, provider and quota, stores the cluster row,
 * then makes the VPC, subnet, security group, manager instance and node instances in that order,
 * as each needs IDs from earlier ones. The row's status is written before each step, and a
 * background job takes over once the instances exist. MarkInterruptedAWSBuilds relies on those
 * statuses, and both sides use the cluster lock and the bring-up mark to keep off each other's
 * rows.
 */
#include "models/providers/aws_build.hpp"

#include <algorithm>

#include "app/jobs.hpp"
#include "app/mode.hpp"
#include "base/crash_point.hpp"
#include "db/providers/provider.hpp"
#include "errors/errors.hpp"
#include "json/jsonfields.hpp"
#include "models/providers/aws_ctrl.hpp"
#include "models/clusters/cluster_delete.hpp"
#include "models/clusters/info.hpp"
#include "peer/cluster_locks.hpp"

namespace models {

namespace {

constexpr const char* kFailedTitle = "Failed to create AWS cluster";

// Joins the error code of the response body with its HTTP status, so callers can return the error
// as it is.
utils::Error refusal(int status, int64_t code, std::string message) {
  return utils::NewError(code, std::move(message)).WithStatus(status);
}

// The statuses a failed step leaves on the row.
bool isErrorStatus(const std::string& s) { return s.rfind("Error", 0) == 0 || s == "Controller is Not Alive"; }

// The tags of a node's instance and of each of its interfaces.
aws::Tags nodeTags(const std::string& clusterID, const std::string& name, const std::string& nodeType,
                   const std::string& recipeRun, const std::string& uuid) {
  // The Name tag is the same for all nodes of a cluster: one called "lab" gives DKNode_lab each
  // time, and DKNodeType tells a primary from the others.
  return {{"OrvellaResource", "true"}, {"ClusterID", clusterID},  {"Name", "DKNode_" + name},
          {"DKClusterName", name},     {"DKNodeType", nodeType}, {"Recipe Run", recipeRun},
          {"JORV UUID", uuid}};
}

// The interfaces of one node; the primary's interface at index 1 carries the cluster's
// elastic IP, which becomes the controller's address.
base::Result<std::vector<aws::InstanceNetworkInterfaceSpecification>> createNics(
    app::Context& ctx, Cluster& req, const VMNodeType& nt, const std::string& groupID, const std::string& subnetID,
    const std::string& clusterID, const std::string& uuid, const std::string& recipeRun) {
  auto [ec2, err] = NewEC2Ctrl(ctx, req.Region, req.ExecutionProviderID.value_or(0));
  if (err) {
    ctx.Log().Error(err);
    return {{}, err};
  }
  const aws::Tags tags = nodeTags(clusterID, req.Name, nt.NodeType, recipeRun, uuid);
  std::vector<aws::InstanceNetworkInterfaceSpecification> out;
  const auto& descriptions = ctx.Conf().DefaultNetDescriptions;
  // One interface per configured description, and its position becomes the device index: three
  // descriptions give indexes 0, 1 and 2. With fewer than two descriptions no public address is
  // allocated.
  for (size_t i = 0; i < descriptions.size(); ++i) {
    auto [eni, nerr] = ec2.CreateNetworkInterface(descriptions[i], groupID, subnetID, tags);
    if (nerr) {
      ctx.Log().Error(nerr);
      return {{}, nerr};
    }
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
      // Passed back through req, which is why it is taken by reference; the caller copies it to
      // the cluster row. Nodes of other types leave the value as it was.
      req.QuenlorIP = ip;
    }
    aws::InstanceNetworkInterfaceSpecification s;
    s.network_interface_id = eni;
    s.device_index = static_cast<long long>(i);
    out.push_back(std::move(s));
  }
  return {std::move(out), {}};
}

// Sets the status in memory first, so the caller's row carries it even if the database write
// fails; that failure is only logged.
void storeStatus(app::Context& ctx, db::Cluster& row, const std::string& status) {
  row.Status = status;
  if (utils::Error err = db::updateFields(ctx.DB(), row, "clusters", {"Status"})) ctx.Log().Error(err);
}

}  // namespace

// Stores the status and also records it as an alarm entry, whose result follows from the text:
// "Creating VPC" is logged as Success, "Error Creating VPC" as Failure.
void updateClusterStatus(app::Context& ctx, db::Cluster& row, const std::string& status) {
  storeStatus(ctx, row, status);
  CreateClusterAlarmEntry(ctx.DB(), status, isErrorStatus(status) ? "Failure" : "Success", "AWS cluster status",
                          row.ID);
}

aws::BlockDeviceMapping EBSBlockDevice(const confs::Configuration& conf, const EBSVolume& vol, size_t i) {
  aws::BlockDeviceMapping m;
  // The index picks the device letter from f upwards: volume 0 is /dev/sdf, volume 1 is /dev/sdg.
  // The index must stay below kMaxNodeVolumes, which CreateCluster enforces before any volume is
  // built.
  m.device_name = std::string("/dev/sd") + static_cast<char>('f' + i);
  aws::EbsBlockDevice e;
  e.volume_size = static_cast<long long>(vol.Size);
  e.volume_type = vol.EBSType;
  // A volume that does not say otherwise is deleted together with its instance.
  e.delete_on_termination = vol.DeleteOnTermination.value_or(true);
  const uint64_t io = conf.MinimumIOPSNumberIO;
  // gp3 gets a configured figure whatever its size, and gp2 gets none, since EC2 derives its rate
  // from the size. io1 and io2 grow with the size up to a cap: at 50 per GB and a cap of 3000, 40
  // GB gives 2000, while 100 GB would give 5000 and is held at 3000.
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

// Returns once the instances have been created and the job has started, not when the cluster is
// usable; RunBringUp does the rest and moves the status on. The request is taken by value because
// it is filled in along the way and returned as the served cluster.
base::Result<Cluster> CreateCluster(app::Context& ctx, Cluster req, std::optional<db::Recipe> recipe) {
  LockedMode locked;
  db::Handle& h = ctx.DB();
  const auto& conf = ctx.Conf();
  clusterCtrl cc(ctx);

  req.Host = std::string(kHostAWS);
  utils::Error verr = cc.validateCluster(req, false);
  // A node list the build cannot use is refused with the other field rules: none at all, or
  // more volumes than a node has device letters for.
  if (!verr) {
    // Gathered only when the general validation passed, so a request failing both sees only the
    // general errors. The loop stops at the first node with too many volumes, which gives one
    // error however many nodes exceed the limit.
    std::vector<utils::FieldError> extra;
    if (!req.VMNodeTypes || req.VMNodeTypes->empty()) {
      extra.push_back({10100163, "Failed to create cluster as only clusters with one node are allowed.", "nodes", ""});
    } else {
      for (const auto& nt : *req.VMNodeTypes) {
        if (nt.Volumes.size() > kMaxNodeVolumes) {
          extra.push_back({10101132, "Too many volumes for one node.", "volumes",
                           "Max volumes: " + std::to_string(kMaxNodeVolumes)});
          break;
        }
      }
    }
    if (!extra.empty()) {
      verr = utils::NewError(extra, 10100105, utils::Error("Failed to create cluster due to validation errors."))
                 .WithStatus(422);
    }
  }
  if (verr) {
    ctx.Log().Error(verr);
    CreateClusterAlarmEntry(h, "Cluster's parameters validation has failed.", "Failure", kFailedTitle, 0);
    return {{}, verr};
  }
  const uint32_t providerID = *req.ExecutionProviderID;

  // Everything the manager VM gets must be there before anything is made (and billed) in AWS;
  // the refused cluster's row says why, and its deletion finds nothing to tear down.
  std::string why;
  if (utils::Error berr = CheckManagerUtils(conf, &why)) {
    ctx.Log().Error("The AWS cluster is not built: ", berr.Text());
    // The row is stored although nothing will be built, so that the refusal stays visible on a
    // cluster. An ID of 0 means that storing failed, and then only the alarm entry tells of it.
    db::Cluster row = cc.createDBObject(req);
    if (row.ID != 0) {
      row.ExecutionProviderID = providerID;
      // Cut to 255 characters in total; the prefix takes 24, which leaves 231 for the reason.
      row.Status = ("Error Manager VM Files: " + why).substr(0, 255);
      if (utils::Error uerr = db::updateFields(h, row, "clusters", {"ExecutionProviderID", "Status"})) {
        ctx.Log().Error(uerr);
      }
    }
    CreateClusterAlarmEntry(h, berr.Text(), "Failure", kFailedTitle, row.ID);
    return {{}, refusal(500, 10100196, "Failed to create AWS cluster. " + berr.Text())};
  }

  // The provider must exist with mode EXECUTION; the same ID under another mode is refused as not
  // found.
  auto [prov, perr] = db::GetProviderByIDAndMode(h, providerID, "EXECUTION");
  if (perr) return {{}, refusal(500, 10115102, "Provider not found.")};
  auto [account, aerr] = ProviderAccountID(ctx, prov, req.Region);
  if (aerr) {
    CreateClusterAlarmEntry(h, aerr.Text(), "Failure", kFailedTitle, 0);
    return {{}, aerr};
  }

  AWSClusterParams params;
  params.Name = req.Name;
  params.ExecutionProviderID = providerID;
  params.Region = req.Region;
  // One entry per node, repeats included: two nodes of the same type give two entries, so the list
  // still shows how many instances are wanted.
  for (const auto& nt : *req.VMNodeTypes) params.NodeVMTypes.push_back(nt.VMType);
  AWSResourcesMap tally;
  // The key is the region followed directly by the account. The entry starts from zero values, so
  // this check begins with nothing counted from other clusters.
  tally[req.Region + account] = AWSResources{};
  if (utils::Error qerr = AWSHasAvailableResources(ctx, params, tally)) {
    ctx.Log().Error("QUOTA service checking failed: ", qerr.Text());
    CreateClusterAlarmEntry(h, "QUOTA service checking failed", "Failure", kFailedTitle, 0);
    return {{}, refusal(500, 10100145,
                        "Failed to create AWS cluster. QUOTA service checking failed with error:" + qerr.Text())};
  }

  // Stored only after the quota check, so a request refused there leaves no cluster row, and its
  // alarm entry carries cluster ID 0.
  db::Cluster row = cc.createDBObject(req);
  if (row.ID == 0) {
    CreateClusterAlarmEntry(h, "Failed to create AWS cluster as it could not be stored.", "Failure", kFailedTitle, 0);
    return {{}, refusal(500, 10100193, "Failed to add cluster as it could not be stored.")};
  }
  // Held until this function returns, through all the AWS calls below.
  ClusterLock lock(row.ID);
  // From here until the bring-up ends the build is this process's: the start-up repair of builds
  // that a crash cut short leaves it alone, and the cluster cannot be deleted under it.
  auto building = std::make_shared<BringUpMark>(row.ID);
  const std::string id = std::to_string(row.ID);
  req.ID = row.ID;
  std::string recipeRun = "No recipe";
  if (recipe) {
    recipe->ClusterID = row.ID;
    // A failed link between recipe and cluster is only logged; the build goes on, and the run name
    // is still used in the tags.
    if (utils::Error rerr = db::updateFields(h, *recipe, "recipes", {"ClusterID"})) ctx.Log().Error(rerr);
    recipeRun = recipe->ExecutionName;
  }
  row.ExecutionProviderID = providerID;
  if (utils::Error uerr = db::updateFields(h, row, "clusters", {"ExecutionProviderID"})) ctx.Log().Error(uerr);
  base::CrashPoint("aws.build.row");

  // Common exit of the steps below. It uses storeStatus rather than updateClusterStatus, so that a
  // failure leaves one alarm entry with its own description instead of two. An empty status leaves
  // the row's status as it is. What was already made in AWS is not undone here, and the row stays
  // so that the cluster can be deleted.
  auto fail = [&](const std::string& status, const std::string& desc, int64_t code, const std::string& msg) {
    if (!status.empty()) storeStatus(ctx, row, status);
    CreateClusterAlarmEntry(h, desc, "Failure", kFailedTitle, row.ID);
    return base::Result<Cluster>{{}, refusal(500, code, msg)};
  };

  auto [uuid, uerr] = ServerUUIDSource()(ctx);
  if (uerr) {
    ctx.Log().Error(uerr);
    return fail("", "JorvUUID does not exist. It can be created.", 10127105,
                "JorvUUID does not exist. It can be created.");
  }
  auto [ec2, eerr] = NewEC2Ctrl(ctx, req.Region, providerID);
  if (eerr) {
    ctx.Log().Error("Failed to get EC2 client, err: ", eerr.Text());
    return fail("Error Connecting AWS Service", "Failed to get EC2 client.", 10100115, "Failed to get EC2 client.");
  }

  // Written before the step, so that a stop in the middle leaves the step's name on the row. The
  // text must match an entry of kInterrupted exactly; a renamed status missing from that table
  // would not be picked up at the next start.
  updateClusterStatus(ctx, row, "Creating VPC");
  // Without a recipe the VPC and the security group receive an empty run name, while the instance
  // tags carry "No recipe".
  auto [vpc, vperr] = ec2.CreateVPC(id, req.Name, uuid, recipe ? recipeRun : "");
  if (vperr) {
    ctx.Log().Error("Failed to create VPC, err: ", vperr.Text());
    return fail("Error Creating VPC", "Failed to create VPC. ", 10100116, "Failed to create VPC. ");
  }
  base::CrashPoint("aws.build.vpc");
  updateClusterStatus(ctx, row, "Creating Subnet");
  auto [subnet, serr] = ec2.CreateSubnet(vpc.vpc_id, id, uuid, req.Zone.value_or(""));
  if (serr) {
    ctx.Log().Error("Failed to create subnet, err: ", serr.Text());
    return fail("Error Creating Subnet", "Failed to create subnet. ", 10100117, "Failed to create Subnet. ");
  }
  base::CrashPoint("aws.build.subnet");
  updateClusterStatus(ctx, row, "Creating Security Group");
  auto [group, gerr] = ec2.CreateSecurityGroup(vpc.vpc_id, id, req.Name, uuid, recipe ? recipeRun : "");
  if (gerr) {
    ctx.Log().Error("Failed to create security group, err: ", gerr.Text());
    return fail("Error Creating Security Group", "Failed to create Security Group. ", 10100118,
                "Failed to create Security Group. ");
  }
  base::CrashPoint("aws.build.group");

  ec2Ctrl::InstanceSpec mspec;
  auto image = conf.DKImageNames.find("manager");
  mspec.image = image == conf.DKImageNames.end() ? "" : image->second;
  // One region has its own setting for the manager's instance type; the others share the general
  // one.
  mspec.instanceType = req.Region == "ap-east-1" ? conf.ManagerVMNodeTypeAP1 : conf.ManagerVMNodeType;
  mspec.securityGroupID = group;
  mspec.subnetID = subnet.subnet_id;
  mspec.tags = {{"DKState", "Building"},      {"Name", "manager_" + req.Name}, {"DKClusterName", req.Name},
                {"ClusterID", id},            {"Recipe Run", recipeRun},      {"JORV UUID", uuid}};
  updateClusterStatus(ctx, row, "Creating Manager Instance");
  auto [manager, merr] = ec2.CreateInstance(mspec);
  if (merr) {
    ctx.Log().Error("Failed to create manager VM, err: ", merr.Text());
    return fail("Error Creating ManagerVM", "Failed to create manager VM. ", 10100119, "Failed to create manager VM. ");
  }
  ctx.Log().Info("Successfully tagged instance with ID: ", manager.instance_id);
  base::CrashPoint("aws.build.manager");

  updateClusterStatus(ctx, row, "Creating DKNodes");
  std::vector<aws::Instance> nodes;
  // Numbers the nodes in request order from 1, so three nodes get 1, 2 and 3.
  int64_t chassis = 1;
  for (const auto& nt : *req.VMNodeTypes) {
    ctx.Log().Info("Node type: ", jsonfields::Dump(nt));
    auto [nics, nerr] = createNics(ctx, req, nt, group, subnet.subnet_id, id, uuid, recipeRun);
    if (nerr) {
      ctx.Log().Error("Failed to NICs, err: ", nerr.Text());
      return fail("Error Creating Nics", "Failed to create NICs. ", 10100120, "Failed to create NICs. ");
    }
    // createNics may have put the controller's address into req, so the row is brought up to date
    // after each node. Nodes that do not change the address write the same value again.
    row.QuenlorIP = req.QuenlorIP;
    if (utils::Error qerr = db::updateFields(h, row, "clusters", {"QuenlorIP"})) ctx.Log().Error(qerr);
    ctx.Log().Info("Controller address: ", row.QuenlorIP);
    ec2Ctrl::InstanceSpec spec;
    // A configured product code selects the image for every node and takes precedence over the
    // image names listed by node type.
    if (!conf.ProductCode.empty()) {
      spec.image = conf.ProductCode;
      spec.byProductCode = true;
    } else {
      auto it = conf.DKImageNames.find(nt.NodeType);
      spec.image = it == conf.DKImageNames.end() ? "" : it->second;
    }
    spec.instanceType = nt.VMType;
    spec.chassis = chassis++;
    spec.interfaces = std::move(nics);
    spec.tags = nodeTags(id, req.Name, nt.NodeType, recipeRun, uuid);
    // The volume's position in the node's list is passed on because it decides the device letter,
    // so reordering the volumes changes their device names.
    for (size_t i = 0; i < nt.Volumes.size(); ++i) spec.blockDevices.push_back(EBSBlockDevice(conf, nt.Volumes[i], i));
    auto [inst, ierr] = ec2.CreateInstance(spec);
    if (ierr) {
      ctx.Log().Error("Failed to create instance, err: ", ierr.Text());
      return fail("Error Creating DK Nodes", "Failed to create Instance. ", 10100121, "Failed to create Instance. ");
    }
    nodes.push_back(std::move(inst));
    base::CrashPoint("aws.build.node");
  }

  BringUp b{manager, nodes, row, req, params, *req.VMNodeTypes, uuid, std::move(building)};
  // A job that cannot start ends the build as a failure with 503, and the row gets an error
  // status; otherwise it would keep "Creating DKNodes" with nobody working on it.
  if (!app::StartJob(ctx, [b](app::Context& job, std::stop_token) mutable { RunBringUp(job, std::move(b)); })) {
    ctx.Log().Error("The bring-up of cluster ", row.ID, " could not be started");
    storeStatus(ctx, row, "Error Creating ManagerVM");
    CreateClusterAlarmEntry(h, "Prepare manager VM step finished with error.", "Failure", kFailedTitle, row.ID);
    return {{}, refusal(503, 10100119, "Failed to create manager VM. ")};
  }

  base::CrashPoint("aws.build.started");
  // Cleared only now, because the node loop and the BringUp above still read it.
  req.VMNodeTypes.reset();  // a request field only
  req.AllocatedIPs = std::vector<std::string>{};
  req.AvailableIPs = std::vector<std::string>{};
  ctx.Log().Info("ClusterID: ", row.ID);
  return {std::move(req), {}};
}

// ---- the start-up repair ----

namespace {

// The statuses of a build or bring-up under way, with the error status the step would have left
// had it failed.
constexpr std::pair<const char*, const char*> kInterrupted[] = {
    {"Creating VPC", "Error Creating VPC"},
    {"Creating Subnet", "Error Creating Subnet"},
    {"Creating Security Group", "Error Creating Security Group"},
    {"Creating Manager Instance", "Error Creating ManagerVM"},
    {"Creating DKNodes", "Error Creating DK Nodes"},
    {"Preparing Manager VM", "Error Creating ManagerVM"},
    {"Preparing Storage Nodes", "Error Creating DK Nodes"},
    {"Preparing Quenlor Controller", "Controller is Not Alive"},
    {"Completing Cluster Creation", "Error preparing Networks"},
};

// Gives the error status for a row stopped in mid-build, or null when there is nothing to repair.
// A row at "Creating Subnet" gives "Error Creating Subnet"; a finished or already failed one
// matches no entry, and rows of other hosts are left alone whatever their status says.
const char* interruptedStatus(const db::Cluster& row) {
  if (row.Host != kHostAWS) return nullptr;
  for (const auto& [running, failed] : kInterrupted)
    if (row.Status == running) return failed;
  return nullptr;
}

}  // namespace

// Safe to repeat: a marked row holds an error status that is not among the running ones, so a
// second pass skips it. If the clusters cannot be listed, nothing is marked.
void MarkInterruptedAWSBuilds(app::Context& ctx) {
  auto [rows, err] = db::GetClusters(ctx.DB());
  if (err) {
    ctx.Log().Error(err);
    return;
  }
  for (const auto& r : rows) {
    // A first filter on the list read earlier, which avoids taking the lock for rows that need
    // nothing. Its answer may be out of date, so both tests are repeated under the lock.
    if (!interruptedStatus(r) || BringUpRunning(r.ID)) continue;
    ClusterLock lock(r.ID);
    // Read again under the lock: a build of this process may have moved the row on meanwhile.
    auto [row, rerr] = db::GetCluster(ctx.DB(), r.ID);
    // A row deleted since the listing gives a lookup error and is skipped like one that has moved
    // on.
    const char* failed = rerr ? nullptr : interruptedStatus(row);
    if (!failed || BringUpRunning(row.ID)) continue;
    // Copied before the update overwrites row.Status, since the alarm text below still names the
    // step where the build stopped.
    const std::string was = row.Status;
    ctx.Log().Info("The AWS build of cluster ", row.ID, " stopped at \"", was, "\" when the server stopped");
    updateClusterStatus(ctx, row, failed);
    // A second entry besides the one from updateClusterStatus: that one records the new status,
    // this one says where the build stopped and what to do next.
    CreateClusterAlarmEntry(ctx.DB(),
                            "The server stopped while the cluster was at \"" + was +
                                "\". Delete the cluster to remove what was made in AWS.",
                            "Failure", kFailedTitle, row.ID);
  }
}

}  // namespace models
