// The physical disks of the nodes of every cluster; the controller's ID is text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/db/db.hpp"

namespace db {

// One row of the disks table, tied to its cluster by ClusterID. The members are plain values, and
// Fields is where they are listed for the database layer. UsedMB and TotalMB are signed, so a
// difference such as 100 - 120 gives -20 instead of wrapping to a huge number.
struct Disk : sql::Model {
  static constexpr const char* kTable = "disks";

  // Text here, while Network and PciDev keep theirs as uint32_t, so the lookup by this ID takes a
  // string.
  std::string QuenlorID;
  uint32_t ClusterID = 0;
  int64_t UsedMB = 0;
  int64_t TotalMB = 0;
  std::string Vendor;
  std::string Device;
  std::string HardwareID;
  // Optional, so a disk in no datastore is kept apart from one with a real ID; a plain integer
  // would need a reserved number such as 0 for that.
  std::optional<uint32_t> DatastoreID;
  std::string IP;
  std::string SerialNumber;
  std::string ZKGroupID;  // the node that holds the disk
  std::string State;
  int64_t Performance = 0;
  bool Reserved = false;
  bool IsInitialised = false;  // a disk that is not is "unconfigured"

  // Passes each member by reference with its name, so the same list can serve a visitor that reads
  // the members and one that fills them. A new member needs its own line here, or no visitor sees
  // it. V must accept calls with and without the options argument.
  template <class V>
  void Fields(V& v) {
    // The index option asks for an index, not for uniqueness. The lookup below pairs this ID with
    // the cluster.
    v("QuenlorID", QuenlorID, {.index = true});
    v("ClusterID", ClusterID, {.index = true});
    v("UsedMB", UsedMB);
    v("TotalMB", TotalMB);
    v("Vendor", Vendor);
    v("Device", Device);
    v("HardwareID", HardwareID);
    v("DatastoreID", DatastoreID);
    v("IP", IP);
    v("SerialNumber", SerialNumber);
    v("ZKGroupID", ZKGroupID);
    v("State", State);
    v("Performance", Performance);
    v("Reserved", Reserved);
    v("IsInitialised", IsInitialised);
  }

  utils::Error Create(Handle& tx);
  utils::Error Update(Handle& tx);
  utils::Error Delete(Handle& tx);
};

utils::Error DeleteDisksByClusterID(Handle& tx, uint32_t clusterID);
// Both numbers are uint32_t, so swapped arguments still compile. Check the error before using the
// row, as a default Disk full of zeros is an ordinary value too.
std::pair<Disk, utils::Error> GetDiskByClusterIDAndID(Handle& tx, uint32_t clusterID, uint32_t id);
std::pair<Disk, utils::Error> GetDiskByClusterIDAndQuenlorID(Handle& tx, uint32_t clusterID,
                                                             const std::string& quenlorID);
std::pair<std::vector<Disk>, utils::Error> GetDisksByClusterIDAndDatastoreID(Handle& tx, uint32_t clusterID,
                                                                            uint32_t datastoreID);
std::pair<std::vector<Disk>, utils::Error> GetAllDisksByClusterID(Handle& tx, uint32_t clusterID);
std::pair<std::vector<Disk>, utils::Error> GetInitialisedDisksByClusterID(Handle& tx, uint32_t clusterID);
std::pair<std::vector<Disk>, utils::Error> GetUnconfiguredDisksByClusterID(Handle& tx, uint32_t clusterID);
// The node is given as text, not as the numeric ID that GetNodeByID takes.
std::pair<std::vector<Disk>, utils::Error> GetUnconfiguredDisksByClusterIDAndNodeID(Handle& tx,
                                                                                   uint32_t clusterID,
                                                                                   const std::string& nodeID);
// The cluster comes last here, while the other disk lookups take it right after the handle.
std::pair<Disk, utils::Error> GetUnconfiguredDiskByIDAndNodeIDAndClusterID(Handle& tx, uint32_t id,
                                                                          const std::string& node,
                                                                          uint32_t clusterID);
// A device name such as sda can occur on many machines, so the key also carries the group, the
// address and the cluster. The three strings stand side by side and the compiler cannot catch a
// swap.
std::pair<Disk, utils::Error> GetDiskByClusterIDAndZKGroupIDAndDeviceAndIP(Handle& tx, uint32_t clusterID,
                                                                          const std::string& zkGroup,
                                                                          const std::string& device,
                                                                          const std::string& ip);

}  // namespace db
