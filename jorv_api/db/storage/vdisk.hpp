// The virtual disks of every cluster.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace db {

// One virtual disk as a row. Fields is what ties the members to columns, so a new member also
// needs a line there.
struct VDisk : sql::Model {
  static constexpr const char* kTable = "vdisks";

  // Unique at most within a cluster: two clusters can both have 40, so look it up together with
  // ClusterID.
  uint32_t QuenlorID = 0;
  uint32_t ClusterID = 0;
  // Without a value for a disk that belongs to no instance; GetVDisksByInstance does not return
  // such a disk.
  std::optional<uint32_t> InstanceID;
  std::string Type;
  std::string Status;
  std::string Name;
  std::string RealName;
  std::string VMAttached;  // the server's ID, in decimal, of the VM it is attached to; or empty
  std::string Actions;     // JSON array
  bool IsReserved = false;
  int64_t SizeMB = 0;
  std::string UUID;
  std::string Datastore;
  std::string Members;  // joined with ","
  int64_t Percentage = 0;
  std::string VMMeta;
  int64_t Replicas = 0;
  std::string PrimaryNodes;
  std::string PrimaryFlags;

  // Hands each member to the visitor by reference, so a visitor can read the row or fill it.
  template <class V>
  void Fields(V& v) {
    v("QuenlorID", QuenlorID, {.index = true});
    // The conditions in vdisk.cpp spell out `cluster_id` and `instance_id`; changing these two
    // names here would break them.
    v("ClusterID", ClusterID, {.index = true});
    v("InstanceID", InstanceID, {.index = true});
    v("Type", Type);
    v("Status", Status);
    v("Name", Name);
    // The column name is given outright here and on the similar lines below; the other members
    // leave it to the visitor.
    v("RealName", RealName, {.column = "real_name"});
    v("VMAttached", VMAttached, {.column = "vm_attached"});
    v("Actions", Actions);
    v("IsReserved", IsReserved);
    v("SizeMB", SizeMB);
    v("UUID", UUID);
    v("Datastore", Datastore);
    v("Members", Members);
    v("Percentage", Percentage);
    v("VMMeta", VMMeta, {.column = "vm_meta"});
    v("Replicas", Replicas);
    v("PrimaryNodes", PrimaryNodes, {.column = "primary_nodes"});
    v("PrimaryFlags", PrimaryFlags, {.column = "primary_flags"});
  }

  base::Error Create(Handle& tx);
  base::Error Update(Handle& tx);
  // Soft, unlike the delete of an image.
  base::Error Delete(Handle& tx);
};

base::Error DeleteVDisksByCluster(Handle& tx, uint32_t clusterID);
base::Result<std::vector<VDisk>> GetVDisksByInstance(Handle& tx, uint32_t instanceID);
base::Result<VDisk> GetVDiskByClusterIDAndID(Handle& tx, uint32_t clusterID, uint32_t id);
base::Result<VDisk> GetVDiskByClusterIDAndQuenlorID(Handle& tx, uint32_t clusterID,
                                                               uint32_t quenlorID);
base::Result<std::vector<VDisk>> GetVDisksByClusterID(Handle& tx, uint32_t clusterID);

}  // namespace db
