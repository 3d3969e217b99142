// Backups of VMs kept by a cluster's general storage provider (deleted hard).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/localzone.hpp"
#include "db/db.hpp"

namespace db {

// Where a backup stands at the storage provider ("remote_status" as the controller reports it):
// finished, failed, or given up; any other text is a step of a backup under way (Other).
enum class BackupRemoteStatus { Enabled, Error, Disabled, Other };
BackupRemoteStatus ParseBackupRemoteStatus(std::string_view text);
// The text of a state; empty for Other.
std::string_view BackupRemoteStatusText(BackupRemoteStatus s);

struct Template : sql::Model {
  static constexpr const char* kTable = "templates";

  int64_t QuenlorID = 0;  // signed at the controller
  uint32_t ClusterID = 0;
  std::string UUID;
  std::string JobUUID;  // the schedule that took it; empty for a backup on request
  uint32_t ResourceGroupID = 0;
  uint32_t InstanceID = 0;
  std::string InstanceUUID;
  std::string InstanceLabel;
  std::string Filename;
  std::string Name;
  std::string Filesize;
  std::string DiskFormat;
  std::string OsDistro;
  std::string OSVersion;
  std::string ClusterType;
  // "" just requested, "Enabled" usable, "Error" failed, "disabled"; anything else: running.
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
  std::string Date;

  template <class V>
  void Fields(V& v) {
    v("QuenlorID", QuenlorID, {.index = true});
    v("ClusterID", ClusterID, {.index = true});
    v("UUID", UUID, {.index = true});
    v("JobUUID", JobUUID, {.index = true});
    v("ResourceGroupID", ResourceGroupID, {.index = true});
    v("InstanceID", InstanceID, {.index = true});
    v("InstanceUUID", InstanceUUID, {.index = true});
    v("InstanceLabel", InstanceLabel);
    v("Filename", Filename);
    v("Name", Name);
    v("Filesize", Filesize);
    v("DiskFormat", DiskFormat);
    v("OsDistro", OsDistro);
    v("OSVersion", OSVersion);
    v("ClusterType", ClusterType);
    v("RemoteStatus", RemoteStatus);
    v("VMType", VMType);
    v("Architecture", Architecture);
    v("HasCloudInit", HasCloudInit);
    v("Hash", Hash);
    v("MinDisk", MinDisk);
    v("MinRam", MinRam);
    // Failure reasons are error texts of any length.
    v("ReasonForFailure", ReasonForFailure, {.type = "text"});
    v("CompletionTimeSecs", CompletionTimeSecs);
    v("RequestID", RequestID);
    v("Date", Date);
  }

  base::Error Create(Handle& tx);
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);  // hard

  // The record as the backup-creation routes answer it: keys are the field names in order,
  // times in RFC 3339 with the local offset, "DeletedAt" null when absent.
  nlohmann::ordered_json ToJson() const;
};

// RFC 3339 with the local zone offset ("Z" for UTC) and fractional seconds when there are any.
using base::localzone::FormatRFC3339;

base::Error DeleteTemplatesByResourceGroup(Handle& tx, uint32_t rgID);  // hard
base::Result<std::vector<Template>> GetTemplates(Handle& tx);
base::Result<Template> GetTemplateWithID(Handle& tx, uint32_t id);
base::Result<Template> GetTemplateFromResourceGroup(Handle& tx, uint32_t rgID, uint32_t templateID);
base::Result<Template> GetTemplatesByUUID(Handle& tx, const std::string& uuid);  // one row
base::Result<Template> GetTemplateByFilename(Handle& tx, const std::string& imageName);
base::Result<std::vector<Template>> GetTemplatesFromResourceGroup(Handle& tx, uint32_t rgID);
// Running backups: "remote_status" neither "Enabled" nor "Error".
base::Result<std::vector<Template>> GetOngoingTemplatesByRG(Handle& tx, uint32_t rgID);
// Running backups: "remote_status" none of "Enabled", "Error", "disabled".
base::Result<std::vector<Template>> GetOngoingTemplatesByRGAndInsID(Handle& tx, uint32_t rgID,
                                                                              uint32_t instanceID);
base::Result<std::vector<Template>> GetTemplatesByOngoing(Handle& tx);
// "instance_uuid" contains the text (a LIKE pattern: "%" and "_" in it act as wildcards);
// oldest date first.
base::Result<std::vector<Template>> GetTemplatesWithUUID(Handle& tx,
                                                                   const std::string& instance_uuid);
// "instance_uuid" contains the text taken literally ("%", "_" and "\\" match only themselves);
// oldest date first.
base::Result<std::vector<Template>> GetTemplatesContainingInstanceUUID(Handle& tx, const std::string& text);
// Oldest date first.
base::Result<std::vector<Template>> GetTemplatesByJobUUID(Handle& tx, const std::string& jobUUID);

}  // namespace db
