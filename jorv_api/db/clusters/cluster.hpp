// The managed clusters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace db {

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

  utils::Error Create(Handle& tx);  // CreatedAt set to now first
  utils::Error Update(Handle& tx);
  utils::Error Delete(Handle& tx);
};

base::Result<Cluster> GetCluster(Handle& tx, uint32_t id);
base::Result<Cluster> GetClusterByPort(Handle& tx, uint32_t port);
base::Result<std::vector<Cluster>> GetClustersByStatus(Handle& tx, const std::string& status);
// Newest first.
base::Result<std::vector<Cluster>> GetClusters(Handle& tx);
base::Result<std::vector<Cluster>> GetClustersByGeneralStorageProvider(Handle& tx, uint32_t providerID);
base::Result<std::vector<Cluster>> GetClustersByExecutionProvider(Handle& tx, uint32_t providerID);

}  // namespace db
