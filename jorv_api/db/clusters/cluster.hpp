// The managed clusters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace db {

// The states of a cluster that the server acts on, as the "status" column holds them. A cluster in
// any other state (the steps of a build on AWS, say) reads as Other and keeps its text.
enum class ClusterStatus {
  Enabled,              // "enabled": its controller answers
  Disabled,             // "disabled": its controller does not answer
  Migrating,            // "Migrating": joining another cluster
  MigrationFailed,      // "Migration failed"
  InitializingCluster,  // "Initializing Cluster"
  CleaningUpCluster,    // "Cleaning up cluster"
  DeletingAssets,       // "Deleting Assets": a factory reset under way
  DeletingCluster,      // "Deleting Cluster": its teardown under way
  Other,
};
ClusterStatus ParseClusterStatus(std::string_view text);
// The column's text of a state; empty for Other.
std::string_view ClusterStatusText(ClusterStatus s);

struct Cluster : sql::Model {
  static constexpr const char* kTable = "clusters";

  std::string Name;
  std::string Status;
  std::string Version;
  std::string IP;
  uint32_t Port = 0;  // local end of the cluster's tunnel
  std::string PublicKey;  // bytes, at most 2048
  std::string Host;       // "orvella" or "aws"
  std::string Region;
  std::string QuenlorIP;
  std::string PrimaryMacAddress;
  std::optional<uint32_t> GeneralStorageProviderID;
  std::optional<uint32_t> ExecutionProviderID;
  std::optional<uint32_t> QuenlorGeneralStorageProviderID;
  std::string RequestID;
  std::string SSHKeyPairName;
  bool PendingApproval = false;

  template <class V>
  void Fields(V& v) {
    v("Name", Name);
    v("Status", Status, {.index = true});
    v("Version", Version);
    v("IP", IP);
    v("Port", Port);
    v("PublicKey", PublicKey, {.type = "varbinary(2048)"});
    v("Host", Host);
    v("Region", Region);
    v("QuenlorIP", QuenlorIP);
    v("PrimaryMacAddress", PrimaryMacAddress);
    v("GeneralStorageProviderID", GeneralStorageProviderID);
    v("ExecutionProviderID", ExecutionProviderID);
    v("QuenlorGeneralStorageProviderID", QuenlorGeneralStorageProviderID);
    v("RequestID", RequestID);
    v("SSHKeyPairName", SSHKeyPairName);
    v("PendingApproval", PendingApproval);
  }

  ClusterStatus State() const { return ParseClusterStatus(Status); }
  void SetState(ClusterStatus s) { Status = std::string(ClusterStatusText(s)); }

  base::Error Create(Handle& tx);  // CreatedAt set to now first
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);
};

base::Result<Cluster> GetCluster(Handle& tx, uint32_t id);
base::Result<Cluster> GetClusterByPort(Handle& tx, uint32_t port);
base::Result<std::vector<Cluster>> GetClustersByStatus(Handle& tx, ClusterStatus status);
// Newest first.
base::Result<std::vector<Cluster>> GetClusters(Handle& tx);
base::Result<std::vector<Cluster>> GetClustersByGeneralStorageProvider(Handle& tx, uint32_t providerID);
base::Result<std::vector<Cluster>> GetClustersByExecutionProvider(Handle& tx, uint32_t providerID);
// The live clusters whose controller key is this one (compared byte for byte).
base::Result<std::vector<Cluster>> GetClustersByPublicKey(Handle& tx, const std::string& key);
// The live clusters waiting for an administrator's approval.
base::Result<std::vector<Cluster>> GetPendingClusters(Handle& tx);
// The live own-hardware clusters without a key pair: an add stores the pair's name as its last
// step, so these are adds that did not finish.
base::Result<std::vector<Cluster>> GetClustersWithoutKeyPair(Handle& tx);

}  // namespace db
