// The virtual disks of every cluster: the mirror (each linked to the stored instance the
// controller names), the served record, and delete, snapshot, image-from-disk and rename on the
// cluster.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/context.hpp"
#include "base/error.hpp"
#include "db/clusters/cluster.hpp"
#include "db/storage/vdisk.hpp"

namespace models {

// An action the controller offers on a vdisk.
struct VDiskAction {
  std::string Action;
  std::string Label;

  template <class V>
  void Fields(V& v) {
    v("Action", Action, {.json = "action"});
    v("Label", Label, {.json = "label"});
  }
};

// The served vdisk, and the controller's vdisk record read with the same keys (there "id" is
// the controller's ID and "vm_attached" the controller's ID of the VM). Served with VDiskJSON:
// "type", "name" and "vm_attached" are left out when empty. QuenlorID is never written.
struct VDisk {
  uint32_t ID = 0;
  std::string Type;
  std::string Name;
  std::string UUID;
  std::string Status;
  std::vector<std::string> Members;
  std::optional<std::vector<VDiskAction>> Actions;
  std::string VMAttached;
  bool IsReserved = false;
  std::string Datastore;
  int64_t SizeMB = 0;
  int64_t Percentage = 0;
  int64_t Replicas = 0;
  std::string PrimaryNodes;
  std::string PrimaryFlags;
  uint32_t QuenlorID = 0;

  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("Type", Type, {.json = "type"});
    v("Name", Name, {.json = "name"});
    v("UUID", UUID, {.json = "uuid"});
    v("Status", Status, {.json = "status"});
    v("Members", Members, {.json = "members"});
    v("Actions", Actions, {.json = "actions"});
    v("VMAttached", VMAttached, {.json = "vm_attached"});
    v("IsReserved", IsReserved, {.json = "is_reserved"});
    v("Datastore", Datastore, {.json = "datastore"});
    v("SizeMB", SizeMB, {.json = "size_mb"});
    v("Percentage", Percentage, {.json = "percentage"});
    v("Replicas", Replicas, {.json = "replicas"});
    v("PrimaryNodes", PrimaryNodes, {.json = "primary_nodes"});
    v("PrimaryFlags", PrimaryFlags, {.json = "primary_flags"});
    v("QuenlorID", QuenlorID, {.json = "-"});
  }
};

// The served form of a vdisk (keys in the record's order, the empty optional texts left out).
nlohmann::ordered_json VDiskJSON(const VDisk& d);
nlohmann::ordered_json VDisksJSON(const std::vector<VDisk>& list);

// The body of the image-from-disk route and of the controller call.
struct CreateTemplateOpts {
  int64_t VDiskID = 0;
  std::string Location;
  std::string ImageName;

  template <class V>
  void Fields(V& v) {
    v("VDiskID", VDiskID, {.json = "vdisk_id"});
    v("Location", Location, {.json = "location"});
    v("ImageName", ImageName, {.json = "image_name"});
  }
};

// The controller's answer to the image-from-disk call.
struct VDiskTemplate {
  std::string Name;
  std::string Location;
  std::string CreatedAt;  // RFC 3339

  template <class V>
  void Fields(V& v) {
    v("Name", Name, {.json = "name"});
    v("Location", Location, {.json = "location"});
    v("CreatedAt", CreatedAt, {.json = "created_at"});
  }
};

class vDiskCtrl {
 public:
  explicit vDiskCtrl(app::Context& ctx) : ctx_(ctx) {}

  std::vector<VDisk> GetClusterVDisks(uint32_t clusterID);
  base::Result<VDisk> GetClusterVDisk(uint32_t clusterID, uint32_t id);
  base::Result<base::Empty> DeleteClusterVDisk(uint32_t clusterID, uint32_t id);
  // Status 202 on success.
  base::Result<VDisk> CreateClusterVDiskSnapshot(uint32_t clusterID, uint32_t id, uint32_t datastoreID);
  // Status 202 on success.
  base::Result<VDiskTemplate> CreateClusterVDiskTemplate(uint32_t clusterID, uint32_t id, const std::string& location,
                                                         const std::string& imageName);
  base::Result<VDisk> RenameClusterVDisk(uint32_t clusterID, uint32_t id, const std::string& newName);
  void UpdateVDisksForCluster(const db::Cluster& cluster);
  base::Result<std::vector<VDisk>> GetVDisksFromAPI(const db::Cluster& cluster);

 private:
  app::Context& ctx_;
};

vDiskCtrl NewVDiskCtrl(app::Context& ctx);

VDisk serializeVDisk(const db::VDisk& row);
std::vector<VDisk> serializeVDisks(const std::vector<db::VDisk>& rows);
// Copies the controller's record into the row, linked to `instanceID`, and saves it (inserted
// when new); a failed save is logged.
void updateVDiskToDB(app::Context& ctx, db::VDisk& row, uint32_t clusterID, std::optional<uint32_t> instanceID,
                     const VDisk& rec);

// The asset sync's pull of one cluster's vdisks.
void UpdateVDisksForCluster(app::Context& ctx, const db::Cluster& cluster);

}  // namespace models
