// Resource groups: the partitions of a cluster through which every non-admin user reaches it.
// The controller owns them; the server mirrors them (the pull), serves them with their members,
// sends creations, changes, deletions and member changes to the controller, and decides with
// HasPermissionAtRG whether a role may use a group.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/context.hpp"
#include "base/error.hpp"
#include "db/clusters/cluster.hpp"
#include "db/clusters/core.hpp"
#include "db/storage/datastore.hpp"
#include "db/resource_groups/pci_dev.hpp"
#include "db/resource_groups/plt_dev.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "db/resource_groups/resource_group_datastore.hpp"
#include "db/resource_groups/resource_group_network.hpp"
#include "models/resource_groups/group_record.hpp"

namespace models {

using OJson = nlohmann::ordered_json;

struct FaultTolerance {
  bool IsEnabled = false;
  std::string Unit;
  int64_t MaxFailures = 0;
  std::optional<bool> AutomatedFailover;

  template <class V>
  void Fields(V& v) {
    v("IsEnabled", IsEnabled, {.json = "is_enabled"});
    v("Unit", Unit, {.json = "unit"});
    v("MaxFailures", MaxFailures, {.json = "max_failures"});
    v("AutomatedFailover", AutomatedFailover, {.json = "automated_failover"});
  }
};

// Body of the create and edit routes; every ID is a row ID of this server.
struct ResourceGroupOpts {
  std::string Name, Description;
  std::vector<uint32_t> Datastores;
  std::optional<int64_t> CPUOvercommit;
  std::vector<uint32_t> Cores, NetworkIDs;
  std::vector<int64_t> PCIDevIDs, PLTDevIDs;
  bool IsStorageLatencyOptimized = false, IsCPUPinningEnabled = false;
  FaultTolerance FT;

  template <class V>
  void Fields(V& v) {
    v("Name", Name, {.json = "name"});
    v("Description", Description, {.json = "description"});
    v("Datastores", Datastores, {.json = "datastores"});
    v("CPUOvercommit", CPUOvercommit, {.json = "cpu_overcommit"});
    v("Cores", Cores, {.json = "cores"});
    v("NetworkIDs", NetworkIDs, {.json = "network_ids"});
    v("PCIDevIDs", PCIDevIDs, {.json = "pcidev_ids"});
    v("PLTDevIDs", PLTDevIDs, {.json = "pltdev_ids"});
    v("IsStorageLatencyOptimized", IsStorageLatencyOptimized, {.json = "is_storage_latency_optimized"});
    v("IsCPUPinningEnabled", IsCPUPinningEnabled, {.json = "is_cpu_pinning_enabled"});
    v("FT", FT, {.json = "fault_tolerance"});
  }
};

struct QuenlorRGDatastore {
  std::string DatastoreID;
  template <class V>
  void Fields(V& v) {
    v("DatastoreID", DatastoreID, {.json = "datastore_id"});
  }
};

// The controller's group record (what the pull lists and a creation or edit answers). Only the
// keys the server stores are read; the others are ignored.
struct QuenlorResourceGroup {
  uint32_t ID = 0;
  std::string Name, Description;
  std::vector<std::string> Cores;
  int64_t VirtualCores = 0, RealCores = 0;
  std::vector<uint32_t> NetworkIDs;
  std::vector<QuenlorRGDatastore> Datastores;
  int64_t AvailMemory = 0, TotalMemory = 0, TotalStorageMB = 0, AvailStorageMB = 0;
  FaultTolerance FT;
  int64_t CoreUsage = 0, CPUOvercommit = 0;
  bool IsStorageLatencyOptimized = false, IsCPUPinningEnabled = false;

  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("Name", Name, {.json = "name"});
    v("Description", Description, {.json = "description"});
    v("Cores", Cores, {.json = "cores"});
    v("VirtualCores", VirtualCores, {.json = "virtual_cores"});
    v("RealCores", RealCores, {.json = "real_cores"});
    v("NetworkIDs", NetworkIDs, {.json = "network_ids"});
    v("Datastores", Datastores, {.json = "datastores"});
    v("AvailMemory", AvailMemory, {.json = "avail_memory"});
    v("TotalMemory", TotalMemory, {.json = "total_memory"});
    v("TotalStorageMB", TotalStorageMB, {.json = "total_storage_mb"});
    v("AvailStorageMB", AvailStorageMB, {.json = "avail_storage_mb"});
    v("FT", FT, {.json = "fault_tolerance"});
    v("CoreUsage", CoreUsage, {.json = "core_usage"});
    v("CPUOvercommit", CPUOvercommit, {.json = "cpu_overcommit"});
    v("IsStorageLatencyOptimized", IsStorageLatencyOptimized, {.json = "is_storage_latency_optimized"});
    v("IsCPUPinningEnabled", IsCPUPinningEnabled, {.json = "is_cpu_pinning_enabled"});
  }
};

// The one process-wide lock of resource group writes: the pull holds it for its whole run, a
// creation and an edit from their controller call to their database write.
std::mutex& AddRGtoDBMx();

class ResourceGroupCtrl {
 public:
  explicit ResourceGroupCtrl(app::Context& ctx) : ctx_(ctx) {}

  // Whether the role may use the group (models::HasPermissionAtRG of the permissions).
  bool HasPermissionAtRG(std::string_view role, uint32_t rgID);

  // The served group assembled from its rows; never fails (a part that cannot be read stays
  // empty). `permissions`: add the names of the roles holding a pair on it.
  OJson GetRGFromDB(bool permissions, const db::ResourceGroup& row, const std::string& hostProvider = "");

  // What the served groups of one cluster share (its flavors and its served record): an answer
  // that serves many groups gives this controller one to fill, and each is then read once per
  // cluster instead of once per group. It must outlive the controller's use.
  // Prefetched with PrefetchGroups, the rows of the groups themselves and of what the served
  // group lists of them (cores, datastore links, platform and PCI devices): one read per table
  // for many groups. A group that is not among them is read on its own, as always.
  struct GroupRows {
    db::ResourceGroup row;
    std::vector<db::Core> cores;
    size_t networkLinks = 0;  // none: the group lists no network (with some, they are read)
    std::vector<db::ResourceGroupDatastore> datastores;
    std::vector<db::PltDev> plts;
    std::vector<db::PciDev> pcis;
  };
  struct ClusterParts {
    std::map<uint32_t, std::pair<OJson, OJson>> byCluster;  // flavors, cluster
    std::map<uint32_t, db::Cluster> clusters;               // the rows, for the checks
    std::map<uint32_t, GroupRows> groups;
  };
  void ShareClusterParts(ClusterParts* parts) { parts_ = parts; }
  // Reads the rows of these groups into the shared parts (nothing without them; a failed read
  // leaves the groups to be read one by one).
  void PrefetchGroups(const std::vector<uint32_t>& rgIDs);

  // The group as the routes serve it, and the same group typed for the subsystems that work in
  // it: both refuse alike (404 when there is no group, 403 when the role may not use it, 500
  // when its cluster is missing or not connected).
  base::Result<OJson> GetResourceGroup(uint32_t rgID, std::string_view role);
  base::Result<ResourceGroupRecord> GetResourceGroupRecord(uint32_t rgID, std::string_view role);
  base::Result<std::vector<OJson>> GetResourceGroups(std::string_view role);
  base::Result<OJson> GetResourceGroupFromCluster(uint32_t clusterID, uint32_t rgID, std::string_view role);
  base::Result<std::vector<OJson>> GetResourceGroupsFromCluster(uint32_t clusterID, std::string_view role);

  // The controller's body for a creation or edit of a group of `clusterID`: every member row ID
  // replaced by the member's controller ID. A member that has no row, or is of another
  // cluster, refuses 422 with the list's code.
  base::Result<OJson> ResourceGroupOptsToQuenlor(const ResourceGroupOpts& opts, uint32_t clusterID);
  base::Result<OJson> CreateResourceGroup(uint32_t clusterID, const ResourceGroupOpts& opts);
  base::Result<OJson> EditResourceGroup(uint32_t rgID, const ResourceGroupOpts& opts);
  base::Result<base::Empty> DeleteResourceGroup(uint32_t rgID);

  // Member reads (role-checked).
  base::Result<OJson> GetNetworks(uint32_t rgID, std::string_view role);
  base::Result<OJson> GetNetwork(uint32_t rgID, uint32_t netID, std::string_view role);
  base::Result<OJson> GetRGPCIDevs(uint32_t rgID, std::string_view role, const std::string& state);
  base::Result<OJson> GetRGPCIDev(uint32_t rgID, uint32_t devID, std::string_view role);
  base::Result<OJson> GetRGCores(uint32_t rgID, std::string_view role);
  base::Result<OJson> GetRGCore(uint32_t rgID, uint32_t coreID, std::string_view role);
  base::Result<OJson> GetRGDatastores(uint32_t rgID, std::string_view role);
  base::Result<OJson> GetRGDatastore(uint32_t rgID, uint32_t dsID, std::string_view role);

  // Member changes: sent to the controller; the rows follow at the next pull.
  enum class Member { Network, PCIDev, Core, Datastore };
  base::Result<base::Empty> ChangeMember(Member kind, bool add, uint32_t rgID, uint32_t memberID);

  // The public IPs of the group's cluster on AWS; only the free ones when `availableOnly`
  // (null when none is free). The role must be allowed on the group.
  base::Result<std::optional<std::vector<std::string>>> GetPublicIPs(uint32_t rgID, bool availableOnly,
                                                                     std::string_view role);

  // Stores a controller record into `row` (new when its ID is 0) with its links and device and
  // core marks. The caller holds AddRGtoDBMx. The row write's failure is returned; the rest is
  // logged and skipped.
  base::Error UpdateRGtoDB(db::ResourceGroup& row, const db::Cluster& cluster, const QuenlorResourceGroup& rec);
  // The two halves of it: the row's own fields, and what follows a successful row write.
  static void FillRG(db::ResourceGroup& row, const db::Cluster& cluster, const QuenlorResourceGroup& rec);
  void RGMembersToDB(const db::ResourceGroup& row, const db::Cluster& cluster, const QuenlorResourceGroup& rec);

 private:
  // The group's rows from the shared read, when the caller made one that holds the group.
  const GroupRows* prefetched(uint32_t rgID) const;
  // The group's row when the role may use it and its cluster is connected.
  base::Result<db::ResourceGroup> UsableGroup(uint32_t rgID, std::string_view role);
  // The group's datastores (from the shared rows when they hold the group).
  std::vector<GroupDatastore> GroupDatastores(const GroupRows* pre, uint32_t rgID);
  base::Result<OJson> ReadChecked(uint32_t rgID, std::string_view role, int64_t groupCode, int64_t accessCode,
                                  db::ResourceGroup* out);
  app::Context& ctx_;
  // The controller could not be reached during this controller's run: no more device reads.
  bool controllerDown_ = false;
  ClusterParts* parts_ = nullptr;
};

inline ResourceGroupCtrl NewResourceGroupCtrl(app::Context& ctx) { return ResourceGroupCtrl(ctx); }


// The pull of one cluster's groups (asset sync, after the device pulls).
void UpdateResourceGroupsForCluster(app::Context& ctx, const db::Cluster& cluster);

// Frees the PCI devices of a group that is gone (group and VM cleared).
void unassignPCIDevFromRG(app::Context& ctx, uint32_t rgID, uint32_t clusterID);

}  // namespace models
