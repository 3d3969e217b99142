// The datastores of every cluster: the mirror, the served record with its disks and resource
// groups, and their creation, edit and deletion on the cluster.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "base/error.hpp"
#include "db/clusters/cluster.hpp"
#include "db/storage/datastore.hpp"
#include "models/storage/disks.hpp"

namespace models {

// A datastore record: the served one (DiskT = Disk, the resource groups null when none) and the
// controller's (DiskT = QuenlorDisk, "id" the controller's ID). QuenlorID stays out of JSON.
template <class IDT, class DiskT, class GroupIDs>
struct DatastoreRecord {
  IDT ID{};
  std::string Name;
  int64_t Replicas = 0;
  std::string OvercommitDisk;
  bool Reserved = false;
  int64_t TotalMB = 0;
  int64_t UsedMB = 0;
  int64_t AvailableMB = 0;
  std::vector<DiskT> Disks;
  GroupIDs ResourceGroupIDs{};
  bool HasDBMetadata = false;
  std::string State;
  bool IsThin = false;
  int64_t OrphanVDisks = 0;
  std::string QuenlorID;

  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("Name", Name, {.json = "name"});
    v("Replicas", Replicas, {.json = "replicas"});
    v("OvercommitDisk", OvercommitDisk, {.json = "overcommit_disk"});
    v("Reserved", Reserved, {.json = "reserved"});
    v("TotalMB", TotalMB, {.json = "total_mb"});
    v("UsedMB", UsedMB, {.json = "used_mb"});
    v("AvailableMB", AvailableMB, {.json = "available_mb"});
    v("Disks", Disks, {.json = "disks"});
    v("ResourceGroupIDs", ResourceGroupIDs, {.json = "resource_group_ids"});
    v("HasDBMetadata", HasDBMetadata, {.json = "has_db_metadata"});
    v("State", State, {.json = "state"});
    v("IsThin", IsThin, {.json = "is_thin"});
    v("OrphanVDisks", OrphanVDisks, {.json = "orphan_vdisks"});
    v("QuenlorID", QuenlorID, {.json = "-"});
  }
};

using Datastore = DatastoreRecord<uint32_t, Disk, std::optional<std::vector<uint32_t>>>;
using QuenlorDatastore = DatastoreRecord<std::string, QuenlorDisk, std::vector<uint32_t>>;

// The body of a creation: the request's (disk row IDs) and the controller's (controller disk
// IDs), keys in this order.
template <class DiskID>
struct CreateDatastoreBody {
  std::string Name;
  std::vector<DiskID> Disks;
  std::string OvercommitDisk;
  int64_t Replicas = 0;
  bool HasDBMetadata = false;
  std::optional<bool> IsThin;

  template <class V>
  void Fields(V& v) {
    v("Name", Name, {.json = "name"});
    v("Disks", Disks, {.json = "disks"});
    v("OvercommitDisk", OvercommitDisk, {.json = "overcommit_disk"});
    v("Replicas", Replicas, {.json = "replicas"});
    v("HasDBMetadata", HasDBMetadata, {.json = "has_db_metadata"});
    v("IsThin", IsThin, {.json = "is_thin"});
  }
};
using DatastoreOpts = CreateDatastoreBody<uint32_t>;
using QuenlorDatastoreOpts = CreateDatastoreBody<std::string>;

// The body of an edit, every key optional: the request's and the controller's ("disks" is
// never null there).
template <class DiskID>
struct EditDatastoreBody {
  std::optional<std::string> Name;
  std::vector<DiskID> Disks;
  std::optional<int64_t> Replicas;
  std::optional<bool> HasDBMetadata;

  template <class V>
  void Fields(V& v) {
    v("Name", Name, {.json = "name"});
    v("Disks", Disks, {.json = "disks"});
    v("Replicas", Replicas, {.json = "replicas"});
    v("HasDBMetadata", HasDBMetadata, {.json = "has_db_metadata"});
  }
};
using EditDatastoreOpts = EditDatastoreBody<uint32_t>;
using EditQuenlorDatastoreOpts = EditDatastoreBody<std::string>;

class datastoreCtrl {
 public:
  explicit datastoreCtrl(app::Context& ctx) : ctx_(ctx) {}

  // Every stored datastore of the cluster, served; [] when none or the read fails.
  std::vector<Datastore> GetClusterDatastores(uint32_t clusterID);
  base::Result<Datastore> GetClusterDatastore(uint32_t clusterID, uint32_t id);
  base::Result<std::vector<Disk>> GetClusterDatastoreDisks(uint32_t clusterID, uint32_t id);
  base::Result<Datastore> AddClusterDatastore(uint32_t clusterID, const DatastoreOpts& opts);
  base::Result<Datastore> AddClusterQuenlorDatastore(uint32_t clusterID, const QuenlorDatastoreOpts& opts);
  base::Result<Datastore> EditClusterDatastore(uint32_t clusterID, uint32_t id, const EditDatastoreOpts& opts);
  base::Result<base::Empty> DeleteClusterDatastore(uint32_t clusterID, uint32_t id);
  void UpdateDatastoresForCluster(const db::Cluster& cluster);

  Datastore serializeDatastore(const db::Datastore& row);
  std::vector<Datastore> serializeDatastores(const std::vector<db::Datastore>& rows);

 private:
  base::Result<Datastore> create(const db::Cluster& cluster, const QuenlorDatastoreOpts& body);

  app::Context& ctx_;
};

datastoreCtrl NewDatastoreCtrl(app::Context& ctx);

// Copies the controller's values into the row and saves it (inserted when new).
base::Error updateDatastoreToDB(db::Handle& h, db::Datastore& row, const db::Cluster& cluster,
                                 const QuenlorDatastore& d);

// The asset sync's pull of one cluster's datastores.
void UpdateDatastoresForCluster(app::Context& ctx, const db::Cluster& cluster);

}  // namespace models
