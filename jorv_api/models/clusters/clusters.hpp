// The cluster register: the served cluster record, the list and the single view, renaming, the
// location, the host information with its tunnel-port draw, the field rules of a cluster
// request, the two ways of adding a cluster (by an administrator, or announced by the cluster's
// own controller and then approved) and the alert row of cluster operations.
//
// The cluster's keys and web exposure are in models/clusters/cluster_keys.hpp; the per-cluster lock is
// peer::ClusterLock (peer/controller_call.hpp).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/context.hpp"
#include "base/error.hpp"
#include "db/clusters/cluster.hpp"
#include "db/clusters/clusters_location.hpp"
#include "errors/errors.hpp"

namespace models {

// Host values, stored in lower case.
inline constexpr std::string_view kHostOrvella = "orvella";  // own hardware
inline constexpr std::string_view kHostAWS = "aws";

// One volume of an AWS node type (request only).
struct EBSVolume {
  std::string EBSType;
  uint64_t Size = 0;
  std::optional<bool> DeleteOnTermination;

  template <class V>
  void Fields(V& v) {
    v("EBSType", EBSType, {.json = "ebs_type"});
    v("Size", Size, {.json = "size"});
    v("DeleteOnTermination", DeleteOnTermination, {.json = "delete_on_termination"});
  }
};

// A node type of an AWS cluster request (request only; always served as null).
struct VMNodeType {
  std::string NodeType;
  std::string VMType;
  std::vector<EBSVolume> Volumes;

  template <class V>
  void Fields(V& v) {
    v("NodeType", NodeType, {.json = "node_type"});
    v("VMType", VMType, {.json = "vm_type"});
    v("Volumes", Volumes, {.json = "volumes"});
  }
};

// The served location of a cluster; also the body of PUT /api/clusters/{cl_id}/location (whose
// "id" and "cluster_id" are ignored).
struct ClustersLocation {
  uint32_t ID = 0;
  uint32_t ClusterID = 0;
  std::string Address;
  std::string City;
  std::string Zipcode;
  std::optional<double> Lat;
  std::optional<double> Lng;

  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("ClusterID", ClusterID, {.json = "cluster_id"});
    v("Address", Address, {.json = "address"});
    v("City", City, {.json = "city"});
    v("Zipcode", Zipcode, {.json = "zipcode"});
    v("Lat", Lat, {.json = "lat"});
    v("Lng", Lng, {.json = "lng"});
  }
};

// The served cluster record; also the body of POST /api/clusters.
struct Cluster {
  uint32_t ID = 0;
  std::string Name;
  std::string Status;
  std::string Version;
  std::string Host;
  std::optional<uint32_t> ExecutionProviderID;
  std::string Region;
  std::string PublicKey;
  std::string IP;
  uint32_t Port = 0;  // the tunnel port
  std::optional<std::vector<VMNodeType>> VMNodeTypes;  // request only: served null
  // The cluster's nodes as the node mirror serves them (a JSON list).
  nlohmann::ordered_json Nodes = nlohmann::ordered_json::array();
  // Elastic IPs of an AWS cluster; null when the lookup failed.
  std::optional<std::vector<std::string>> AllocatedIPs = std::vector<std::string>{};
  std::optional<std::vector<std::string>> AvailableIPs = std::vector<std::string>{};
  std::string QuenlorIP;
  std::string PrimaryMacAddress;
  std::optional<uint32_t> GeneralStorageProviderID;
  std::optional<uint32_t> QuenlorGeneralStorageProviderID;  // never served
  // Never set by the register, and left out of the answer when unset (the record serves
  // none of the register's answers with it).
  std::optional<std::string> Zone;
  std::optional<ClustersLocation> Location;
  std::string RequestID;
  bool PendingApproval = false;

  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("Name", Name, {.json = "name"});
    v("Status", Status, {.json = "status"});
    v("Version", Version, {.json = "version"});
    v("Host", Host, {.json = "host"});
    v("ExecutionProviderID", ExecutionProviderID, {.json = "execution_provider_id"});
    v("Region", Region, {.json = "region"});
    v("PublicKey", PublicKey, {.json = "public_key"});
    v("IP", IP, {.json = "ip"});
    v("Port", Port, {.json = "port"});
    v("VMNodeTypes", VMNodeTypes, {.json = "vm_node_types"});
    v("Nodes", Nodes, {.json = "nodes"});
    v("AllocatedIPs", AllocatedIPs, {.json = "allocated_public_ips"});
    v("AvailableIPs", AvailableIPs, {.json = "available_public_ips"});
    v("QuenlorIP", QuenlorIP, {.json = "quenlor_ip"});
    v("PrimaryMacAddress", PrimaryMacAddress, {.json = "primary_mac_address"});
    v("GeneralStorageProviderID", GeneralStorageProviderID, {.json = "general_storage_provider_id"});
    v("QuenlorGeneralStorageProviderID", QuenlorGeneralStorageProviderID, {.json = "-"});
    v("Zone", Zone, {.json = "-"});
    v("Location", Location, {.json = "location"});
    v("RequestID", RequestID, {.json = "request_id"});
    v("PendingApproval", PendingApproval, {.json = "pending_approval"});
  }
};

// PATCH /api/clusters/{id}.
struct EditClusterOpts {
  std::string Name;

  template <class V>
  void Fields(V& v) {
    v("Name", Name, {.json = "name"});
  }
};

// The server's host information: its public address and a free tunnel port; Domain is kept
// for callers and never served.
struct HostInfo {
  std::string IP;
  uint32_t Port = 0;
  std::string Domain;

  template <class V>
  void Fields(V& v) {
    v("IP", IP, {.json = "ip"});
    v("Port", Port, {.json = "port"});
    v("Domain", Domain, {.json = "-"});
  }
};

// PATCH /api/clusters.
struct ClustersApprove {
  std::vector<uint32_t> ClusterIDs;
  bool Accepted = false;

  template <class V>
  void Fields(V& v) {
    v("ClusterIDs", ClusterIDs, {.json = "cluster_ids"});
    v("Accepted", Accepted, {.json = "accepted"});
  }
};

// One entry of a 207 approval answer.
struct ClustersApproveStatus {
  uint32_t ID = 0;
  uint32_t Status = 0;
  std::optional<std::string> Error;

  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("Status", Status, {.json = "status"});
    v("Error", Error, {.json = "error"});
  }
};

// Writes one alert row of object type "Cluster" (cluster ID 0 when the operation failed before
// the cluster had a row); a failed insert is only logged.
void CreateClusterAlarmEntry(db::Handle& h, const std::string& description, const std::string& level,
                             const std::string& title, uint32_t clusterID);

// How the served node list of a cluster is read. The node mirror registers its reader at
// start; until one is registered a cluster is served with an empty node list.
using ClusterNodesReader = nlohmann::ordered_json (*)(app::Context& ctx, uint32_t clusterID);
void SetClusterNodesReader(ClusterNodesReader reader);

// The elastic-IP split of an AWS cluster: its associated and its free addresses, read through
// the EC2 client of peer/aws/ec2_views.hpp.
struct PublicIPSplit {
  std::vector<std::string> allocated;
  std::vector<std::string> available;
};

// The cluster model controller. Operations with a route return their result or a failure
// that carries the status to answer with (base::Error::Status).
// The start-up fix-up of adds that a crash cut short: a live own-hardware cluster without its
// key pair (the last step of an add) is removed with its key files and, unless another live
// cluster uses it, its key line, so that its port is free for the add to be made again. Adds
// running in this process are left alone.
void RemoveUnfinishedClusterAdds(app::Context& ctx);

class clusterCtrl {
 public:
  explicit clusterCtrl(app::Context& ctx) : ctx_(ctx) {}

  std::string GetRequestID() const { return ctx_.GetRequestID(); }
  std::string GetLoggedInUser() const { return ctx_.GetLoggedInUser(); }
  app::Context& Context() const { return ctx_; }

  // The clusters visible to the role, newest first (only "enabled" ones with onlyEnabled);
  // accepted true keeps approved clusters, false those pending approval. Never fails.
  base::Result<std::vector<Cluster>> GetClusters(const std::string& role, std::optional<uint64_t> generalStorageProviderID,
                                   bool onlyEnabled, bool accepted);
  // 404 10100113 for no row or a row without a name.
  base::Result<Cluster> GetCluster(uint32_t id);
  base::Result<Cluster> EditClusterName(uint32_t id, const EditClusterOpts& opts);
  base::Result<ClustersLocation> ChangeLocation(const ClustersLocation& loc, uint32_t clusterID);
  db::ClustersLocation CreateLocation(const ClustersLocation& loc, uint32_t clusterID);

  // The public address and a tunnel port that no cluster uses and that clashes with the
  // server's own port by neither of the exposure offsets.
  base::Result<HostInfo> GetClustersHostInfo();
  // The field rules (add flag: an administrator's add; clear: the AWS build). No error, or a
  // 422 with code 10100105 and the field errors in the order of the rules.
  base::Error validateCluster(const Cluster& req, bool add);
  base::Result<Cluster> AddCluster(Cluster req);
  base::Result<Cluster> AddClusterFromQuenlor(Cluster req);
  // The entries of the IDs that name no cluster; empty when all were handled.
  std::vector<ClustersApproveStatus> AcceptClusters(const ClustersApprove& req);
  // Builds and inserts the new row; a failed insert is logged and leaves the row's ID 0.
  db::Cluster createDBObject(const Cluster& req);

  Cluster serializeCluster(const db::Cluster& row, std::optional<std::vector<std::string>> allocated,
                           std::optional<std::vector<std::string>> available);

 private:
  bool roleHasPermissionInAnyClustersRG(const std::string& role, uint32_t clusterID);
  base::Result<PublicIPSplit> getAvailableAndAllocatedPublicIPs(const db::Cluster& row);
  base::Result<HostInfo> hostInfo(bool strict);
  base::Result<Cluster> addRegistered(Cluster req, bool drawPort, std::unique_lock<std::mutex>& portLock);

  app::Context& ctx_;
};

inline clusterCtrl NewClusterCtrl(app::Context& ctx) { return clusterCtrl(ctx); }

// Whether a name's first byte, read as a Latin-1 character, is a letter.
bool StartsWithLetter(std::string_view name);

// A tunnel port for a new cluster from [min_cluster_port, max_cluster_port): uniform over the
// ports that are not in `taken`, are not the server's port and whose expose and secure ports
// are not the server's port. Fails when the range holds no such port (or no port at all).
base::Result<uint32_t> DrawClusterPort(const confs::Configuration& conf, const std::vector<uint32_t>& taken);

}  // namespace models
