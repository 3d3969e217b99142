// Backups of VMs ("templates" to the controller): kept by the general storage provider of the
// VM's cluster. The served record, the controller's creation answer, the per-VM view, the
// creation (one operation for the routes, the scheduled runs and the moves) and the backup
// controller with the listing, deletion, the ongoing count and the wait until a backup is
// usable. Progress reaches the rows only through the backup pull (models/backups/backup_pull.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/context.hpp"
#include "base/error.hpp"
#include "db/clusters/cluster.hpp"
#include "db/backups/vm_backup.hpp"
#include "models/instances/instances.hpp"

namespace models {

// A backup as served, and as the controller lists it ("id" is the row's ID when served and the
// controller's ID when listed); the controller's answer to a creation is the same record with
// "filesize" as text. ClusterID is the cluster that answered or holds the backup; it is never
// part of the JSON.
template <class FilesizeT>
struct TemplateRecord {
  int64_t ID = 0;
  std::string UUID;
  uint32_t ResourceGroupID = 0;
  uint32_t InstanceID = 0;
  std::string InstanceUUID;
  std::string InstanceLabel;
  std::string Filename;
  std::string Name;
  FilesizeT Filesize{};
  std::string DiskFormat;
  std::string OsDistro;
  std::string OSVersion;
  std::string ClusterType;
  std::string RemoteStatus;
  std::string VMType;
  std::string Architecture;
  bool HasCloudInit = false;
  std::string Hash;
  int64_t MinDisk = 0;
  int64_t MinRam = 0;
  std::string ReasonForFailure;
  uint32_t CompletionTimeSecs = 0;
  std::string RequestID;
  std::string JobUUID;
  std::string Date;

  uint32_t ClusterID = 0;  // in memory only

  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("UUID", UUID, {.json = "uuid"});
    v("ResourceGroupID", ResourceGroupID, {.json = "resource_group_id"});
    v("InstanceID", InstanceID, {.json = "instance_id"});
    v("InstanceUUID", InstanceUUID, {.json = "instance_uuid"});
    v("InstanceLabel", InstanceLabel, {.json = "instance_label"});
    v("Filename", Filename, {.json = "filename"});
    v("Name", Name, {.json = "name"});
    v("Filesize", Filesize, {.json = "filesize"});
    v("DiskFormat", DiskFormat, {.json = "disk_format"});
    v("OsDistro", OsDistro, {.json = "os_distro"});
    v("OSVersion", OSVersion, {.json = "os_version"});
    v("ClusterType", ClusterType, {.json = "cluster_type"});
    v("RemoteStatus", RemoteStatus, {.json = "remote_status"});
    v("VMType", VMType, {.json = "vm_type"});
    v("Architecture", Architecture, {.json = "architecture"});
    v("HasCloudInit", HasCloudInit, {.json = "has_cloudinit"});
    v("Hash", Hash, {.json = "hash"});
    v("MinDisk", MinDisk, {.json = "min_disk"});
    v("MinRam", MinRam, {.json = "min_ram"});
    v("ReasonForFailure", ReasonForFailure, {.json = "reason_for_failure"});
    v("CompletionTimeSecs", CompletionTimeSecs, {.json = "completion_time_secs"});
    v("RequestID", RequestID, {.json = "request_id"});
    v("JobUUID", JobUUID, {.json = "job_uuid"});
    v("Date", Date, {.json = "date"});
  }
};
using Template = TemplateRecord<int64_t>;
using QuenlorTemplate = TemplateRecord<std::string>;

// One backup in the per-VM view; the job keys come from the schedule that took it ("job_id"
// null when there is none).
struct InstanceTemplate {
  uint32_t ID = 0;
  uint32_t ResourceGroupID = 0;
  std::optional<uint32_t> JobID;
  std::string JobUUID;
  std::string JobStatus;
  uint32_t InstanceID = 0;
  std::string Filename;
  int64_t Filesize = 0;
  std::string DiskFormat;
  std::string VMType;
  std::string Architecture;
  bool HasCloudInit = false;
  std::string RemoteStatus;
  std::string Hash;
  int64_t MinDisk = 0;
  int64_t MinRam = 0;
  std::string ReasonForFailure;
  uint32_t CompletionTimeSecs = 0;
  std::string RequestID;
  std::string Date;

  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("ResourceGroupID", ResourceGroupID, {.json = "resource_group_id"});
    v("JobID", JobID, {.json = "job_id"});
    v("JobUUID", JobUUID, {.json = "job_uuid"});
    v("JobStatus", JobStatus, {.json = "job_status"});
    v("InstanceID", InstanceID, {.json = "instance_id"});
    v("Filename", Filename, {.json = "filename"});
    v("Filesize", Filesize, {.json = "filesize"});
    v("DiskFormat", DiskFormat, {.json = "disk_format"});
    v("VMType", VMType, {.json = "vm_type"});
    v("Architecture", Architecture, {.json = "architecture"});
    v("HasCloudInit", HasCloudInit, {.json = "has_cloudinit"});
    v("RemoteStatus", RemoteStatus, {.json = "remote_status"});
    v("Hash", Hash, {.json = "hash"});
    v("MinDisk", MinDisk, {.json = "min_disk"});
    v("MinRam", MinRam, {.json = "min_ram"});
    v("ReasonForFailure", ReasonForFailure, {.json = "reason_for_failure"});
    v("CompletionTimeSecs", CompletionTimeSecs, {.json = "completion_time_secs"});
    v("RequestID", RequestID, {.json = "request_id"});
    v("Date", Date, {.json = "date"});
  }
};

// The backups of one VM in one resource group.
struct InstanceTemplates {
  uint32_t ID = 0;
  std::string UUID;
  std::string Name;
  std::string OsDistro;
  std::string OSVersion;
  std::vector<InstanceTemplate> Templates;

  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("UUID", UUID, {.json = "uuid"});
    v("Name", Name, {.json = "name"});
    v("OsDistro", OsDistro, {.json = "os_distro"});
    v("OSVersion", OSVersion, {.json = "os_version"});
    v("Templates", Templates, {.json = "templates"});
  }
};

// ---- conversions ----

// A decimal text as a number; 0 when it is not one.
int64_t FilesizeNumber(std::string_view text);

// Row to served record (also "job_uuid", "date" and "cluster_type" from the row).
Template serializeTemplate(const db::Template& row);
std::vector<Template> serializeTemplates(const std::vector<db::Template>& rows);
// Copies the served record into `row` (all but ResourceGroupID, InstanceID, ClusterType and
// RequestID, which its callers set).
void prepareTemplateForDB(const Template& t, db::Template& row);
// The served record of a creation answer.
Template templateFromQuenlor(const QuenlorTemplate& q);

// The instant (seconds since the epoch) a controller's backup date names: "YYYY-MM-DD", then
// optionally "T" or " " and "HH:MM[:SS[.fraction]]", then optionally "Z" or "+HH:MM"/"-HH:MM"
// (no zone: UTC). nullopt when the text is none of these.
std::optional<int64_t> BackupDateSeconds(std::string_view text);

// Whether a backup with this status is still being made ("" counts as ongoing).
bool TemplateOngoing(std::string_view remoteStatus);

// ---- creation ----

// Starts a backup of the VM: the ordered checks, the controller's creation call and the new row
// (status empty, the caller's job UUID), answered 202. The checks of a cluster's ongoing and
// parallel backups and the insert run under the cluster's backup lock, so two requests at once
// cannot both pass them. A row that cannot be inserted fails the creation (500).
base::Result<db::Template> CreateInstanceBackup(instanceCtrl& ic, uint32_t instanceID,
                                                const std::string& jobUUID, std::optional<uint32_t> rgID,
                                                std::string_view role);

// ---- the backup controller ----

struct WaitedTemplate {
  db::Template row;
  uint32_t seconds = 0;
};

class templateCtrl {
 public:
  explicit templateCtrl(app::Context& ctx) : ctx_(ctx) {}

  app::Context& Ctx() const { return ctx_; }
  std::string GetRequestID() const { return ctx_.GetRequestID(); }
  std::string GetLoggedInUser() const { return ctx_.GetLoggedInUser(); }

  base::Result<std::vector<Template>> GetTemplatesFromResourceGroup(uint32_t rgID, std::string_view role);
  base::Result<Template> GetTemplateFromResourceGroup(uint32_t rgID, uint32_t id, std::string_view role);
  base::Result<std::vector<InstanceTemplates>> GetInstanceTemplates(const std::string& vmUUID,
                                                                    std::string_view role);
  base::Result<base::Empty> DeleteTemplate(uint32_t rgID, uint32_t id, std::string_view role);

  // Polls the row every template_status_update_interval_seconds until it is "Enabled" (the row
  // and the seconds waited), "Error", gone, or create_backup_timeout has passed (the seconds
  // waited are in `seconds` of the failure's value too).
  base::Result<WaitedTemplate> WaitForTemplateToBecomeEnabled(uint32_t id);

  // The ongoing backups of the VMs of the cluster's resource groups; a failed read counts none.
  uint32_t getOngoingBackupsForCluster(uint32_t clusterID);
  // DELETE at the controller of `cluster`.
  base::Error deleteTemplateFromQuenlor(const db::Cluster& cluster, const std::string& uuid);

  // One backup pull with its retention (models/backups/backup_pull.cpp).
  void SyncTemplates();
  // The provider's list through the first of its clusters that answers; `read` tells whether any
  // did.
  std::vector<Template> getStorageProviderTemplatesFromCluster(uint32_t providerID, bool* read = nullptr);
  base::Result<std::vector<Template>> getTemplatesFromQuenlor(const db::Cluster& cluster);
  void addTemplateAlert(const db::Template& stored, const Template& retrieved);
  void cleanupTemplates();

 private:
  app::Context& ctx_;
};

inline templateCtrl NewTemplateCtrl(app::Context& ctx) { return templateCtrl(ctx); }

// The scheduler's task "SyncTemplates": templateCtrl::SyncTemplates on the task's context.
void SyncTemplates(app::Context& ctx);

}  // namespace models
