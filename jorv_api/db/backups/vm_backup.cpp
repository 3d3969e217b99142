/*
 * Stores, finds and removes backup records, turns their remote status text into a state and back,
 * and renders a record as JSON. The status column holds free text, and one small table gives the
 * three end states their spelling. The queries for ongoing backups take their excluded texts from
 * that table, so parsing and filtering agree. Whatever is not excluded counts as ongoing,
 * including step texts this code does not know. Removal of records is hard, singly and by resource
 * group.
 */
#include "db/backups/vm_backup.hpp"

#include <cstdio>
#include <ctime>

namespace db {

namespace {

// Both conversions scan this table, so a state and its text are paired in one place. Spelling
// counts: "disabled" is lower case, and "Disabled" would parse as Other.
constexpr std::pair<BackupRemoteStatus, std::string_view> kRemoteStatusTexts[] = {
    {BackupRemoteStatus::Enabled, "Enabled"},
    {BackupRemoteStatus::Error, "Error"},
    {BackupRemoteStatus::Disabled, "disabled"},
};

}  // namespace

BackupRemoteStatus ParseBackupRemoteStatus(std::string_view text) {
  for (const auto& [s, t] : kRemoteStatusTexts)
    if (t == text) return s;
  // Step texts end up here, so the state alone cannot restore them; keep the original text if it
  // is needed.
  return BackupRemoteStatus::Other;
}

std::string_view BackupRemoteStatusText(BackupRemoteStatus s) {
  for (const auto& [state, t] : kRemoteStatusTexts)
    if (state == s) return t;
  return {};
}

namespace {
constexpr const char* kWhat = "backups";
}

base::Error Template::Create(Handle& tx) { return createRow(tx, *this, kWhat); }
base::Error Template::Update(Handle& tx) { return saveRow(tx, *this, kWhat); }
base::Error Template::Delete(Handle& tx) { return hardDeleteRow(tx, *this, kWhat); }

// The ordered JSON type keeps keys in the order of insertion, so moving a line below changes the
// output.
nlohmann::ordered_json Template::ToJson() const {
  auto time = [](const NullTime& t) -> nlohmann::ordered_json {
    // An unset creation or update time is written as this fixed year-one timestamp, so both keys
    // always hold a string.
    if (!t) return "0001-01-01T00:00:00Z";
    return FormatRFC3339(*t);
  };
  nlohmann::ordered_json j;
  j["ID"] = ID;
  j["CreatedAt"] = time(CreatedAt);
  j["UpdatedAt"] = time(UpdatedAt);
  // Wrapping the text in a JSON value gives both branches of the conditional a common type; a bare
  // string and nullptr would not compile together.
  j["DeletedAt"] = DeletedAt ? nlohmann::ordered_json(FormatRFC3339(*DeletedAt)) : nullptr;
  j["QuenlorID"] = QuenlorID;
  j["ClusterID"] = ClusterID;
  j["UUID"] = UUID;
  j["JobUUID"] = JobUUID;
  j["ResourceGroupID"] = ResourceGroupID;
  j["InstanceID"] = InstanceID;
  j["InstanceUUID"] = InstanceUUID;
  j["InstanceLabel"] = InstanceLabel;
  j["Filename"] = Filename;
  j["Name"] = Name;
  j["Filesize"] = Filesize;
  j["DiskFormat"] = DiskFormat;
  j["OsDistro"] = OsDistro;
  j["OSVersion"] = OSVersion;
  j["ClusterType"] = ClusterType;
  j["RemoteStatus"] = RemoteStatus;
  j["VMType"] = VMType;
  j["Architecture"] = Architecture;
  j["HasCloudInit"] = HasCloudInit;
  j["Hash"] = Hash;
  j["MinDisk"] = MinDisk;
  j["MinRam"] = MinRam;
  j["ReasonForFailure"] = ReasonForFailure;
  j["CompletionTimeSecs"] = CompletionTimeSecs;
  j["RequestID"] = RequestID;
  j["Date"] = Date;
  return j;
}

base::Error DeleteTemplatesByResourceGroup(Handle& tx, uint32_t rgID) {
  return hardDeleteWhere<Template>(tx, kWhat, "`resource_group_id` = ?", {rgID});
}
base::Result<std::vector<Template>> GetTemplates(Handle& tx) {
  return getList<Template>(tx, kWhat, "");
}
base::Result<Template> GetTemplateWithID(Handle& tx, uint32_t id) {
  return getOne<Template>(tx, "template", "`id` = ?", {id});
}
// Both conditions must hold, so a template ID that belongs to another resource group is not found.
base::Result<Template> GetTemplateFromResourceGroup(Handle& tx, uint32_t rgID, uint32_t templateID) {
  return getOne<Template>(tx, "template", "`resource_group_id` = ? AND `id` = ?", {rgID, templateID});
}
base::Result<Template> GetTemplatesByUUID(Handle& tx, const std::string& uuid) {
  return getOne<Template>(tx, "template", "`uuid` = BINARY ?", {uuid});
}
base::Result<Template> GetTemplateByFilename(Handle& tx, const std::string& imageName) {
  return getOne<Template>(tx, "template", "`filename` = BINARY ?", {imageName});
}
base::Result<std::vector<Template>> GetTemplatesFromResourceGroup(Handle& tx, uint32_t rgID) {
  return getList<Template>(tx, kWhat, "`resource_group_id` = ?", "", {rgID});
}
base::Result<std::vector<Template>> GetOngoingTemplatesByRG(Handle& tx, uint32_t rgID) {
  // Only two states are excluded, so a "disabled" row is still listed here, unlike in the two
  // queries below.
  return getList<Template>(tx, kWhat, "`resource_group_id` = ? AND `remote_status` NOT IN (?, ?)", "",
                           {rgID, BackupRemoteStatusText(BackupRemoteStatus::Enabled), BackupRemoteStatusText(BackupRemoteStatus::Error)});
}
base::Result<std::vector<Template>> GetOngoingTemplatesByRGAndInsID(Handle& tx, uint32_t rgID,
                                                                              uint32_t instanceID) {
  return getList<Template>(
      tx, kWhat, "`resource_group_id` = ? AND `instance_id` = ? AND `remote_status` NOT IN (?, ?, ?)", "",
      {rgID, instanceID, BackupRemoteStatusText(BackupRemoteStatus::Enabled), BackupRemoteStatusText(BackupRemoteStatus::Error),
       BackupRemoteStatusText(BackupRemoteStatus::Disabled)});
}
base::Result<std::vector<Template>> GetTemplatesByOngoing(Handle& tx) {
  return getList<Template>(tx, kWhat, "`remote_status` NOT IN (?, ?, ?)", "", {BackupRemoteStatusText(BackupRemoteStatus::Enabled), BackupRemoteStatusText(BackupRemoteStatus::Error),
                            BackupRemoteStatusText(BackupRemoteStatus::Disabled)});
}
base::Result<std::vector<Template>> GetTemplatesWithUUID(Handle& tx,
                                                                   const std::string& instance_uuid) {
  return getList<Template>(tx, kWhat, "`instance_uuid` LIKE ?", "`date` ASC", {"%" + instance_uuid + "%"});
}
base::Result<std::vector<Template>> GetTemplatesContainingInstanceUUID(Handle& tx, const std::string& text) {
  // A backslash goes before each character that LIKE treats specially, and before the backslash
  // itself, as it is MySQL's default escape sign. For example, a_5% becomes a\_5\%, and the bound
  // pattern is %a\_5\%%, where only the outer percent signs are wildcards.
  std::string escaped;
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return getList<Template>(tx, kWhat, "`instance_uuid` LIKE ?", "`date` ASC", {"%" + escaped + "%"});
}
// Matches the whole job UUID byte for byte, unlike the two searches above, which accept a part of
// the instance UUID.
base::Result<std::vector<Template>> GetTemplatesByJobUUID(Handle& tx, const std::string& jobUUID) {
  return getList<Template>(tx, kWhat, "`job_uuid` = BINARY ?", "`date` ASC", {jobUUID});
}

}  // namespace db
