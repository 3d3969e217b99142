// The resource groups of every cluster.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace db {

// Describes one resource group row: its identity, its capacity figures and its fault tolerance
// settings. Fields ties each member to a column of resource_groups, and the row helpers work
// through it. The functions below return filled records or soft-delete them by cluster. Devices,
// networks and datastores are not members here; they point to a group by its ID in their own rows.
struct ResourceGroup : sql::Model {
  static constexpr const char* kTable = "resource_groups";

  std::string Name;
  std::string Description;
  uint32_t ClusterID = 0;
  // Unique only together with the cluster: two clusters may both have a group numbered 1.
  uint32_t QuenlorID = 0;
  // Memory amounts are 64-bit: in bytes they pass 2 GiB.
  int64_t AvailMemory = 0;
  int64_t TotalMemory = 0;
  int64_t TotalStorageMB = 0;
  int64_t AvailStorageMB = 0;
  int64_t CoreUsage = 0;
  int64_t OvercommitCore = 0;
  bool IsStorageLatencyOptimized = false;
  bool IsCPUPinningEnabled = false;
  int64_t VirtualCores = 0;
  int64_t RealCores = 0;
  bool FaultToleranceIsEnabled = false;
  std::string FaultToleranceUnit;
  int64_t FaultToleranceMaxFailures = 0;
  bool FaultToleranceAutomatedFailover = false;

  // Each member needs an entry here to be stored. A member without options takes its column name
  // and type from the defaults.
  template <class V>
  void Fields(V& v) {
    v("Name", Name);
    // Asks for a text column in place of the default string type.
    v("Description", Description, {.type = "text"});
    v("ClusterID", ClusterID, {.index = true});
    v("QuenlorID", QuenlorID, {.index = true});
    // The type is spelled out for both memory columns so that large values survive storage; a
    // total of 3 << 40 must read back unchanged.
    v("AvailMemory", AvailMemory, {.type = "bigint"});
    v("TotalMemory", TotalMemory, {.type = "bigint"});
    v("TotalStorageMB", TotalStorageMB);
    v("AvailStorageMB", AvailStorageMB);
    v("CoreUsage", CoreUsage);
    v("OvercommitCore", OvercommitCore);
    v("IsStorageLatencyOptimized", IsStorageLatencyOptimized);
    v("IsCPUPinningEnabled", IsCPUPinningEnabled);
    v("VirtualCores", VirtualCores);
    v("RealCores", RealCores);
    v("FaultToleranceIsEnabled", FaultToleranceIsEnabled);
    v("FaultToleranceUnit", FaultToleranceUnit);
    v("FaultToleranceMaxFailures", FaultToleranceMaxFailures);
    v("FaultToleranceAutomatedFailover", FaultToleranceAutomatedFailover);
  }

  base::Error Create(Handle& tx);
  // Full save; returns the record too (also when the save fails).
  base::Result<ResourceGroup> Update(Handle& tx);
  // Soft: the row stays in the table, but lookups no longer return it.
  base::Error Delete(Handle& tx);
};

// The lowest ID among the matches.
base::Result<ResourceGroup> GetResourceGroup(Handle& tx, uint32_t id);
base::Result<std::vector<ResourceGroup>> GetResourceGroupsFromCluster(Handle& tx, uint32_t clusterID);
// Newest first.
base::Result<std::vector<ResourceGroup>> GetAllResourceGroups(Handle& tx);
base::Result<ResourceGroup> GetResourceGroupByClusterAndQuenlorID(Handle& tx, uint32_t clusterID,
                                                                            uint32_t quenlorID);
// A group that exists in another cluster counts as not found.
base::Result<ResourceGroup> GetResourceGroupByClusterAndID(Handle& tx, uint32_t clusterID, uint32_t id);
// Marks only the group rows; links from networks, datastores and devices have their own delete
// functions.
base::Error DeleteResourceGroupsFromCluster(Handle& tx, uint32_t clusterID);
// A list, despite the name.
base::Result<std::vector<ResourceGroup>> GetResourceGroupByName(Handle& tx, uint32_t clusterID,
                                                                          const std::string& name);

}  // namespace db
