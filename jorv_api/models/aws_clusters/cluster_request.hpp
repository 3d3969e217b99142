// What the user interface asks before an AWS cluster is built: the EBS limits it may offer,
// and whether a batch of planned clusters fits into the AWS accounts' quotas.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "db/providers/provider.hpp"
#include "base/error.hpp"
#include "errors/errors.hpp"

namespace models {

struct CreationParams {
  uint32_t ID = 0;
  uint32_t ExecutionProviderID = 0;
  std::string Name;
  std::string NodeType;
  std::string Region;
  int64_t NumberOfNodes = 0;
  std::string Error;
  bool CanCreateCluster = false;
  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("ExecutionProviderID", ExecutionProviderID, {.json = "execution_provider_id"});
    v("Name", Name, {.json = "name"});
    v("NodeType", NodeType, {.json = "node_type"});
    v("Region", Region, {.json = "region"});
    v("NumberOfNodes", NumberOfNodes, {.json = "number_of_nodes"});
    v("Error", Error, {.json = "error"});
    v("CanCreateCluster", CanCreateCluster, {.json = "can_create_cluster"});
  }
};

struct ClusterParams {
  std::vector<CreationParams> NewClustersInfrastructure;
  template <class V>
  void Fields(V& v) {
    v("NewClustersInfrastructure", NewClustersInfrastructure, {.json = "new_clusters_infrastructure"});
  }
};

struct ValidateClusterCreation {
  std::vector<CreationParams> ValidateClusterCreationList;
  template <class V>
  void Fields(V& v) {
    v("ValidateClusterCreationList", ValidateClusterCreationList, {.json = "validate_cluster_creation"});
  }
};

struct EBSDisksType {
  std::string StorageType;
  uint64_t MinimumDiskSize = 0;
  uint64_t MaximumDiskSize = 0;
  template <class V>
  void Fields(V& v) {
    v("StorageType", StorageType, {.json = "storage_type"});
    v("MinimumDiskSize", MinimumDiskSize, {.json = "mininum_disk_size"});
    v("MaximumDiskSize", MaximumDiskSize, {.json = "maximum_disk_size"});
  }
};

struct EBSLimits {
  uint64_t EBSDisksMin = 0;
  uint64_t EBSDisksMax = 0;
  std::vector<EBSDisksType> EBSDiskTypes;
  template <class V>
  void Fields(V& v) {
    v("EBSDisksMin", EBSDisksMin, {.json = "ebs_disks_min"});
    v("EBSDisksMax", EBSDisksMax, {.json = "ebs_disks_max"});
    v("EBSDiskTypes", EBSDiskTypes, {.json = "ebs_disk_types"});
  }
};

// One planned cluster as the quota check sees it: the instance type of each node.
struct AWSClusterParams {
  std::string Name;
  uint32_t ExecutionProviderID = 0;
  std::string Region;
  std::vector<std::string> NodeVMTypes;  // the first is the primary node
  uint32_t UIID = 0;
  bool CanCreateCluster = false;
  std::string CreateError;
};

// What earlier clusters of one batch (or one build) have claimed, per region and account.
struct AWSResources {
  int64_t VPCs = 0, SecurityGroups = 0, ElasticIPs = 0, NetworkInterfaces = 0, VCPUs = 0;
};
using AWSResourcesMap = std::map<std::string, AWSResources>;

EBSLimits GetEBSLimits(app::Context& ctx);
base::Result<ValidateClusterCreation> ValidateCreation(app::Context& ctx, const std::vector<CreationParams>& req);
// Fails when the planned cluster does not fit; on success adds its claims to the tally.
// The provider's account ID, fetched through IAM and stored when the row has none (422 10127103
// or 10127101 when it cannot be had).
base::Result<std::string> ProviderAccountID(app::Context& ctx, db::Provider& p, const std::string& region);
base::Error AWSHasAvailableResources(app::Context& ctx, const AWSClusterParams& p, AWSResourcesMap& tally);

}  // namespace models
