// Moves of a VM to a resource group of another cluster, through a backup that both clusters'
// general storage provider holds: the request with its checks, the move record that the move
// job advances, the reads and deletion of move records and the fix of moves left running by a
// restart. The job itself is in models/backups/move_job.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/context.hpp"
#include "base/error.hpp"
#include "db/backups/move_status.hpp"
#include "db/backups/vm_backup.hpp"
#include "models/instances/instances.hpp"

namespace models {

// The body of a move request. Missing keys decode as 0 or an empty list.
struct MoveInstanceOpts {
  uint32_t DestClusterID = 0;
  uint32_t DestResourceGroupID = 0;
  uint32_t DestRootDatastoreID = 0;
  std::vector<InstanceInterface> DestNetworks;

  template <class V>
  void Fields(V& v) {
    v("DestClusterID", DestClusterID, {.json = "dest_cluster_id"});
    v("DestResourceGroupID", DestResourceGroupID, {.json = "dest_resource_group_id"});
    v("DestRootDatastoreID", DestRootDatastoreID, {.json = "dest_root_datastore_id"});
    v("DestNetworks", DestNetworks, {.json = "dest_networks"});
  }
};

// The served move record.
struct MoveStatus {
  uint32_t ID = 0;
  uint32_t SrcResourceGroupID = 0;
  uint32_t InstanceID = 0;
  std::string InstanceName;
  uint32_t SrcClusterID = 0;
  std::string SrcClusterName;
  uint32_t DestClusterID = 0;
  std::string DestClusterName;
  bool Ongoing = false;
  std::string Status;
  bool Result = false;
  uint32_t CompletionTimeSecs = 0;
  std::string RequestID;

  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("SrcResourceGroupID", SrcResourceGroupID, {.json = "src_resource_group_id"});
    v("InstanceID", InstanceID, {.json = "instance_id"});
    v("InstanceName", InstanceName, {.json = "instance_name"});
    v("SrcClusterID", SrcClusterID, {.json = "src_cluster_id"});
    v("SrcClusterName", SrcClusterName, {.json = "src_cluster_name"});
    v("DestClusterID", DestClusterID, {.json = "dest_cluster_id"});
    v("DestClusterName", DestClusterName, {.json = "dest_cluster_name"});
    v("Ongoing", Ongoing, {.json = "ongoing"});
    v("Status", Status, {.json = "status"});
    v("Result", Result, {.json = "result"});
    v("CompletionTimeSecs", CompletionTimeSecs, {.json = "completion_time_secs"});
    v("RequestID", RequestID, {.json = "request_id"});
  }
};

std::vector<MoveStatus> seriallizeMoveStatuses(const std::vector<db::MoveStatus>& rows);
MoveStatus serializeMoveStatus(const db::MoveStatus& row);

// What a move does with its backup. The default is bound to the backup controller; tests may
// put doubles in.
struct MoveBackupOps {
  // Starts the VM's backup (no job UUID); the started row.
  std::function<base::Result<db::Template>(instanceCtrl&, uint32_t instanceID, std::string_view role)> create;
  // Waits until the backup is usable: its row and the seconds waited.
  std::function<base::Result<std::pair<db::Template, uint32_t>>(instanceCtrl&, uint32_t backupID)> waitEnabled;
  std::function<base::Error(instanceCtrl&, uint32_t rgID, uint32_t backupID, std::string_view role)> remove;
  // The backups running on the cluster.
  std::function<uint32_t(instanceCtrl&, uint32_t clusterID)> ongoingOnCluster;
};
MoveBackupOps& MoveBackups();

// The move request. rgID: the route's group, or none. Answers 202 with the record as created.
base::Result<MoveStatus> MoveInstanceToCluster(instanceCtrl& ic, uint32_t instanceID, std::optional<uint32_t> rgID,
                                               const MoveInstanceOpts& opts, std::string_view role);

// The checks of the VM itself and of what runs on it: a plain error with the refusal's status
// (404, 409 or 501).
base::Error validateMove(instanceCtrl& ic, uint32_t instanceID, uint32_t rgID, std::string_view role,
                          uint32_t srcClusterID);

// Inserts the record of a move just started ("1/6 Creating VM Backup", ongoing, result true).
db::MoveStatus initMoveStatus(instanceCtrl& ic, uint32_t srcRGID, uint32_t instanceID, const std::string& instanceName,
                              uint32_t srcClusterID, const std::string& srcClusterName, uint32_t destClusterID,
                              const std::string& destClusterName);

// Sets time, flags and status text and saves the record; a new text writes the move's alert.
void updateMoveStatus(instanceCtrl& ic, db::MoveStatus& rec, bool ongoing, bool result, const std::string& status,
                      std::chrono::system_clock::time_point start);

base::Result<std::vector<MoveStatus>> GetInstancesMoveStatus(instanceCtrl& ic, uint32_t rgID, std::string_view role);
base::Result<MoveStatus> GetInstanceMoveStatus(instanceCtrl& ic, uint32_t moveID, uint32_t rgID,
                                               std::string_view role);
base::Result<base::Empty> DeleteInstanceMove(instanceCtrl& ic, uint32_t rgID, std::string_view role, uint32_t moveID);

// Ends every move left ongoing by an earlier run of the server.
void UpdateMovesAfterJorvRestart(app::Context& ctx);

// Whether an interface entry's addresses are well formed (empty ones pass).
bool WellFormedInterface(const InstanceInterface& f);

}  // namespace models
