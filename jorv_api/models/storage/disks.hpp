// The physical disks of every cluster's nodes: the mirror, the served record, and the
// initialisation of an unconfigured disk on its node.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "base/error.hpp"
#include "db/clusters/cluster.hpp"
#include "peer/controller_call.hpp"
#include "db/storage/disk.hpp"

namespace models {

// The served disk; QuenlorID stays out of JSON.
struct Disk {
  uint32_t ID = 0;
  int64_t UsedMB = 0;
  int64_t TotalMB = 0;
  std::string Vendor;
  std::string Device;
  std::string HardwareID;
  std::optional<uint32_t> DatastoreID;
  std::string IP;
  std::string SerialNumber;
  std::string ZKGroupID;
  std::string State;
  int64_t Performance = 0;
  bool Reserved = false;
  bool IsInitialised = false;
  std::string QuenlorID;

  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("UsedMB", UsedMB, {.json = "used_mb"});
    v("TotalMB", TotalMB, {.json = "total_mb"});
    v("Vendor", Vendor, {.json = "vendor"});
    v("Device", Device, {.json = "device"});
    v("HardwareID", HardwareID, {.json = "hardware_id"});
    v("DatastoreID", DatastoreID, {.json = "datastore_id"});
    v("IP", IP, {.json = "ip"});
    v("SerialNumber", SerialNumber, {.json = "serial_number"});
    v("ZKGroupID", ZKGroupID, {.json = "zkgroup_id"});
    v("State", State, {.json = "state"});
    v("Performance", Performance, {.json = "performance"});
    v("Reserved", Reserved, {.json = "reserved"});
    v("IsInitialised", IsInitialised, {.json = "is_initialised"});
    v("QuenlorID", QuenlorID, {.json = "-"});
  }
};

// The controller's disk record; "datastore" is the controller's ID of the disk's datastore.
struct QuenlorDisk {
  std::string ID;
  int64_t UsedMB = 0;
  int64_t TotalMB = 0;
  std::string Vendor;
  std::string Device;
  std::string HardwareID;
  std::string Datastore;
  std::string IP;
  std::string SerialNumber;
  std::string ZKGroupID;
  std::string State;
  int64_t Performance = 0;
  bool Reserved = false;
  bool IsInitialised = false;

  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("UsedMB", UsedMB, {.json = "used_mb"});
    v("TotalMB", TotalMB, {.json = "total_mb"});
    v("Vendor", Vendor, {.json = "vendor"});
    v("Device", Device, {.json = "device"});
    v("HardwareID", HardwareID, {.json = "hardware_id"});
    v("Datastore", Datastore, {.json = "datastore"});
    v("IP", IP, {.json = "ip"});
    v("SerialNumber", SerialNumber, {.json = "serial_number"});
    v("ZKGroupID", ZKGroupID, {.json = "zkgroup_id"});
    v("State", State, {.json = "state"});
    v("Performance", Performance, {.json = "performance"});
    v("Reserved", Reserved, {.json = "reserved"});
    v("IsInitialised", IsInitialised, {.json = "is_initialised"});
  }
};

// The body of an initialisation.
struct InitialiseDeviceOpts {
  std::string DKNode;
  std::string IP;
  std::string Device;

  template <class V>
  void Fields(V& v) {
    v("DKNode", DKNode, {.json = "dk_node"});
    v("IP", IP, {.json = "ip"});
    v("Device", Device, {.json = "device"});
  }
};

class diskCtrl {
 public:
  explicit diskCtrl(app::Context& ctx) : ctx_(ctx) {}

  // Every disk of the cluster, or its initialised ones only; [] when none or the read fails.
  std::vector<Disk> GetClusterDisks(uint32_t clusterID, bool includeUnconfigured);
  // The cluster's unconfigured disks, or those of one node (by its row ID); none at all (served
  // as null) when there are none or the node is not found.
  std::optional<std::vector<Disk>> GetUnconfiguredDisks(uint32_t clusterID, std::optional<uint32_t> nodeID);
  base::Result<Disk> GetInitializedDisk(uint32_t clusterID, uint32_t diskID);
  base::Result<QuenlorDisk> InitialiseDisk(uint32_t clusterID, uint32_t diskID, const std::string& groupID);
  void UpdateDisksForCluster(const db::Cluster& cluster);
  // The controller's disk list, with or without the unconfigured disks.
  base::Result<std::vector<QuenlorDisk>> getDisksFromAPI(const db::Cluster& cluster, bool includeUnconfigured);

 private:
  app::Context& ctx_;
};

diskCtrl NewDiskCtrl(app::Context& ctx);

Disk serializeDisk(const db::Disk& row);
std::vector<Disk> SerializeDisks(const std::vector<db::Disk>& rows);
// Copies the controller's values into the row, links it to the datastore the controller names
// (null when none is stored) and saves it (inserted when new).
base::Error updateDiskToDB(db::Handle& h, db::Disk& row, const db::Cluster& cluster, const QuenlorDisk& d);

// A controller call whose every refusal is the one plain error `req.undecodable` with status
// 500 (the controller's code is not passed on); a transport failure stays the connector's error.
base::Result<peer::Response> SendPlain(app::Context& ctx, const db::Cluster& cluster,
                                             const peer::ControllerRequest& req);

// The asset sync's pull of one cluster's node disks.
void UpdateDisksForCluster(app::Context& ctx, const db::Cluster& cluster);

}  // namespace models
