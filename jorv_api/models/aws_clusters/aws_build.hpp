// Building a whole cluster on AWS: the synchronous part (checks, the cluster row, the VPC with
// its subnet and security group, the manager VM and one instance per node on its interfaces and
// volumes) that answers 202, and the bring-up that a background job then runs on the manager VM
// (nodes, controller, networks, racks, tunnel, disks, datastores) until the cluster is
// registered and "enabled".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/context.hpp"
#include "aws/ec2.hpp"
#include "base/error.hpp"
#include "db/clusters/aws_status.hpp"
#include "db/clusters/cluster.hpp"
#include "db/recipes/recipe.hpp"
#include "models/clusters/clusters.hpp"
#include "models/aws_clusters/cluster_request.hpp"

namespace models {

class BringUpMark;

// ---- the build ----

// Builds the cluster's AWS objects and starts its bring-up; 202 with the served record.
// `recipe`: the recipe run whose new cluster this is (its cluster ID is stored), or none.
base::Result<Cluster> CreateCluster(app::Context& ctx, Cluster req, std::optional<db::Recipe> recipe);

// Stores the status on the row and writes its alert: "Success" for a step under way, "Failure"
// for an error status (a failure is never announced as a success).
void updateClusterStatus(app::Context& ctx, db::Cluster& row, db::AWSClusterStatus status);

// The block device of the volume at position i: "/dev/sd" + the letter 'f' + i, its size, type,
// deletion with the instance (true when unset) and IOPS by type.
aws::BlockDeviceMapping EBSBlockDevice(const confs::Configuration& conf, const EBSVolume& vol, size_t i);
// The most volumes one node may have: its device letters run from "f" to "z".
inline constexpr size_t kMaxNodeVolumes = 21;

// ---- the manager VM's description of the cluster ----

struct dkNodeConf {
  std::string DKNodeType;
  std::string DKID;
  std::string DKNodeMac;
  std::vector<std::string> DKMacs;
  std::string DKNodeIP;
  std::string StorageNodeIP;
  std::string ProviderAvailabilityZone;

  template <class V>
  void Fields(V& v) {
    v("DKNodeType", DKNodeType, {.json = "dk_node_type"});
    v("DKID", DKID, {.json = "dkid"});
    v("DKNodeMac", DKNodeMac, {.json = "dk_node_mac"});
    v("DKMacs", DKMacs, {.json = "dkmacs"});
    v("DKNodeIP", DKNodeIP, {.json = "dk_node_ip"});
    v("StorageNodeIP", StorageNodeIP, {.json = "storage_node_ip"});
    v("ProviderAvailabilityZone", ProviderAvailabilityZone, {.json = "provider_availability_zone"});
  }
};

struct clusterConf {
  std::vector<dkNodeConf> Nodes;
  std::string ControllerPublicIP;
  std::string ControllerPrivateIP;
  std::string ManagerMac;

  template <class V>
  void Fields(V& v) {
    v("Nodes", Nodes, {.json = "nodes"});
    v("ControllerPublicIP", ControllerPublicIP, {.json = "controller_public_ip"});
    v("ControllerPrivateIP", ControllerPrivateIP, {.json = "controller_private_ip"});
    v("ManagerMac", ManagerMac, {.json = "manager_mac"});
  }
};

// From the instance records as they were created; no AWS call.
clusterConf generateClusterConf(const aws::Instance& manager, const std::vector<aws::Instance>& nodes);
// The file's text: the compact JSON and one newline.
std::string ManagerConfText(const clusterConf& conf);

// Rewrites every "bind_interface" line of the daemon's configuration file (either form:
// "bind_interface=x" or "bind_interface = x", blanks around it or not) to "bind_interface=" + name.
base::Error updateBindInterface(app::Context& ctx, const std::string& name, const std::string& path);

// ---- the files the manager VM gets ----

// The folder of the files every manager VM gets: scripts_path + "/data/manager_utils".
std::string ManagerUtilsFolder(const confs::Configuration& conf);
// The names of the files copied from that folder, in the order of the copies (get_logs.sh only
// with aws_debug).
std::vector<std::string> ManagerUtilsFiles(const confs::Configuration& conf);
// Whether the folder can serve a build: every file there, and a corald.conf with a
// bind_interface line that, as a build sends it, corald's own reader takes (an hmac_key of 1 to
// 25 characters among the rest: the segment's frame key, set by the operator), that leaves the
// daemon's API at kManagerDaemonPort, and whose system copy (without its use_eoip lines) rawctl's
// own reader takes. The error's text names the missing files or the line and the key at fault,
// never a value; `brief` gets the same without the folder.
base::Error CheckManagerUtils(const confs::Configuration& conf, std::string* brief = nullptr);
// The port of the daemon's API on the manager VM, at which the bring-up asks it (its default).
inline constexpr int kManagerDaemonPort = 8000;

// ---- the bring-up ----

// What the bring-up runs on and with; made by CreateCluster.
struct BringUp {
  aws::Instance manager;
  std::vector<aws::Instance> nodes;
  db::Cluster row;
  Cluster request;
  AWSClusterParams params;
  std::vector<VMNodeType> nodeTypes;
  std::string uuid;
  // The build's mark, handed over to the bring-up and released when it ends.
  std::shared_ptr<BringUpMark> building;
};

// The disks the controller is expected to report for one node: the instance-store disks of the
// first node's type but one, and its EBS volumes.
base::Result<int64_t> AWSNumberOfVMDisks(app::Context& ctx, const Cluster& req, const std::vector<VMNodeType>& nodes);

// Runs the sequence on the caller's thread (CreateCluster starts it as a job). Its outcome is the
// row's status and the alerts; every way out releases Locked mode.
void RunBringUp(app::Context& ctx, BringUp b);

// The start-up repair of builds and bring-ups that a stop of the server cut short: an "aws" row
// left at a running status that no build of this process holds gets the error status of its
// step and a "Failed to create AWS cluster" alert, so that a user sees it and deletes it (which
// removes what was made in AWS).
void MarkInterruptedAWSBuilds(app::Context& ctx);

}  // namespace models
