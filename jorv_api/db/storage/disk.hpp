// The physical disks of the nodes of every cluster; the controller's ID is text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace db {

// One physical disk, tied to a cluster, to a node through ZKGroupID and, once it has one, to a
// datastore. IsInitialised splits the disks into the two groups that the lookups below ask for.
struct Disk : sql::Model {
  static constexpr const char* kTable = "disks";

  // Searched together with ClusterID, not on its own.
  std::string QuenlorID;
  uint32_t ClusterID = 0;
  // Kept as stored numbers; the free space is not a member and has to be worked out, for example
  // 1000 total less 300 used leaves 700.
  int64_t UsedMB = 0;
  int64_t TotalMB = 0;
  std::string Vendor;
  std::string Device;
  std::string HardwareID;
  // Optional, so a disk without a datastore can be told from one with an ID; check it before
  // reading the value.
  std::optional<uint32_t> DatastoreID;
  std::string IP;
  std::string SerialNumber;
  // The functions below take this value as nodeID, node or zkGroup; all three names are compared
  // with `zk_group_id`.
  std::string ZKGroupID;  // the node that holds the disk
  std::string State;
  int64_t Performance = 0;
  bool Reserved = false;
  // Starts as false, so a newly made record counts as unconfigured until the caller sets it.
  bool IsInitialised = false;  // a disk that is not is "unconfigured"

  // The names lead to the column names in the conditions, where a run of capitals counts as one
  // word: ZKGroupID is `zk_group_id`. A renamed member therefore needs the SQL strings in the
  // lookups changed as well.
  template <class V>
  void Fields(V& v) {
    v("QuenlorID", QuenlorID, {.index = true});
    v("ClusterID", ClusterID, {.index = true});
    v("UsedMB", UsedMB);
    v("TotalMB", TotalMB);
    v("Vendor", Vendor);
    v("Device", Device);
    v("HardwareID", HardwareID);
    // Has no index of its own; the lookup by datastore also filters on the indexed cluster.
    v("DatastoreID", DatastoreID);
    v("IP", IP);
    v("SerialNumber", SerialNumber);
    v("ZKGroupID", ZKGroupID);
    v("State", State);
    v("Performance", Performance);
    v("Reserved", Reserved);
    v("IsInitialised", IsInitialised);
  }

  base::Error Create(Handle& tx);
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);
};

base::Error DeleteDisksByClusterID(Handle& tx, uint32_t clusterID);
base::Result<Disk> GetDiskByClusterIDAndID(Handle& tx, uint32_t clusterID, uint32_t id);
base::Result<Disk> GetDiskByClusterIDAndQuenlorID(Handle& tx, uint32_t clusterID,
                                                             const std::string& quenlorID);
base::Result<std::vector<Disk>> GetDisksByClusterIDAndDatastoreID(Handle& tx, uint32_t clusterID,
                                                                            uint32_t datastoreID);
base::Result<std::vector<Disk>> GetAllDisksByClusterID(Handle& tx, uint32_t clusterID);
base::Result<std::vector<Disk>> GetInitialisedDisksByClusterID(Handle& tx, uint32_t clusterID);
base::Result<std::vector<Disk>> GetUnconfiguredDisksByClusterID(Handle& tx, uint32_t clusterID);
// The node is text and must match exactly, including upper and lower case.
base::Result<std::vector<Disk>> GetUnconfiguredDisksByClusterIDAndNodeID(Handle& tx,
                                                                                   uint32_t clusterID,
                                                                                   const std::string& nodeID);
// Takes the cluster last, unlike the other disk lookups. Both numbers are uint32_t, but the string
// between them does not stop id and clusterID from being swapped unnoticed.
base::Result<Disk> GetUnconfiguredDiskByIDAndNodeIDAndClusterID(Handle& tx, uint32_t id,
                                                                          const std::string& node,
                                                                          uint32_t clusterID);
// Useful when only the place of the disk is known; all four values have to match.
base::Result<Disk> GetDiskByClusterIDAndZKGroupIDAndDeviceAndIP(Handle& tx, uint32_t clusterID,
                                                                          const std::string& zkGroup,
                                                                          const std::string& device,
                                                                          const std::string& ip);

}  // namespace db
