// The stored records of the upgrade client: messages as the upgrade server lists them, and the
// downloaded packages (Plinths) with their elements and element actions. The upgrade server
// sends them in these stored forms too.
#pragma once

#include <cstdint>
#include <string>

#include "sql/sql.hpp"

namespace db {

// Upgrade statuses of a message.
inline constexpr const char* kPending = "Pending";
// The status texts themselves are stored and queried, so changing one would leave rows written
// earlier under the old text.
inline constexpr const char* kDownloading = "Downloading";
inline constexpr const char* kDownloaded = "Downloaded";
inline constexpr const char* kDownloadFailed = "Download Failed";
inline constexpr const char* kUpgrading = "Upgrading";
inline constexpr const char* kUpgraded = "Upgraded";
inline constexpr const char* kUpgradeFailed = "Upgrade Failed";

// An upgrade message; its key is the upgrade server's message ID (never numbered here).
struct Message {
  static constexpr const char* kTable = "messages";
  // Names the key column, as this record has no sql::Model base; it must stay in step with
  // KeyValue().
  static constexpr const char* kKey = "id";

  uint32_t ID = 0;
  std::string Severity;
  // Stays at the clock's epoch, 1970-01-01 UTC, when the JSON has no date.
  sql::Time Date{};
  std::string Description;
  std::string Type;
  std::string CurrentVersion;
  std::string NextVersion;
  std::string Platform;
  std::string ReadStatus;
  std::string UpgradeStatus;
  // The link to the package, which GetPLINTHID reads; 0 until it is set.
  uint32_t PLINTHID = 0;
  std::string ErrorMessage;

  // Calls the visitor once per field with its name, a reference and its options. Table columns and
  // JSON keys both come from this list, so an entry added here changes both. The first argument is
  // also the name by which SetColumn picks a field.
  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.column = "id"});
    v("Severity", Severity, {.column = "severity"});
    v("Date", Date, {.column = "date"});
    v("Description", Description, {.column = "description", .type = "varchar(1024)"});
    v("Type", Type, {.column = "type"});
    v("CurrentVersion", CurrentVersion, {.column = "current_version"});
    v("NextVersion", NextVersion, {.column = "next_version"});
    v("Platform", Platform, {.column = "platform"});
    v("ReadStatus", ReadStatus, {.column = "read_status"});
    v("UpgradeStatus", UpgradeStatus, {.column = "upgrade_status"});
    v("PLINTHID", PLINTHID, {.column = "plinth_id"});
    // SetErrorMessage cuts its text to this width, so the two numbers have to change together.
    v("ErrorMessage", ErrorMessage, {.column = "error_message", .type = "varchar(1024)"});
  }
  // The value for the column named by kKey.
  sql::Value KeyValue() const { return ID; }
};

// A package of the upgrade server.
struct PLINTH : sql::Model {
  // There is no kKey here: the ID and the three time stamps come from sql::Model, and the JSON
  // functions handle them apart from Fields().
  static constexpr const char* kTable = "plinths";

  sql::Time BuildDate{};
  std::string UpdateType;
  // JSON must give true or false; 1 or "true" is an error.
  bool UpdateReboot = false;
  std::string UpdateMinRequirement;
  bool UpdateApproved = false;
  std::string UpdateMeta;
  std::string PackageVersion;
  std::string PLINTHURL;
  // Kept as text, so a bare JSON number is refused when reading.
  std::string PLINTHSize;
  std::string PLINTHChecksum;

  template <class V>
  void Fields(V& v) {
    v("BuildDate", BuildDate, {.column = "build_date"});
    v("UpdateType", UpdateType, {.column = "update_type"});
    v("UpdateReboot", UpdateReboot, {.column = "update_reboot"});
    v("UpdateMinRequirement", UpdateMinRequirement, {.column = "update_min_requirement"});
    v("UpdateApproved", UpdateApproved, {.column = "update_approved"});
    v("UpdateMeta", UpdateMeta, {.column = "update_meta"});
    v("PackageVersion", PackageVersion, {.column = "package_version"});
    v("PLINTHURL", PLINTHURL, {.column = "plinth_url"});
    v("PLINTHSize", PLINTHSize, {.column = "plinth_size"});
    v("PLINTHChecksum", PLINTHChecksum, {.column = "plinth_checksum"});
  }
};

// One part of a package. It points to its Plinth by PLINTHID, and GetElementsOfPLINTH collects the
// elements through that column.
struct Element : sql::Model {
  static constexpr const char* kTable = "elements";

  std::string ElementName;
  std::string ElementVersion;
  uint32_t PLINTHID = 0;

  template <class V>
  void Fields(V& v) {
    v("ElementName", ElementName, {.column = "element_name"});
    v("ElementVersion", ElementVersion, {.column = "element_version"});
    v("PLINTHID", PLINTHID, {.column = "plinth_id"});
  }
};

// One action of an element. It holds no Plinth ID: the way from a package to its actions leads
// through its elements, then GetActionsOfElement for each.
struct ElementAction : sql::Model {
  static constexpr const char* kTable = "element_actions";

  std::string Filename;
  std::string Checksum;
  std::string Function;
  std::string Parameter;
  // Holds the ID of an Element, so stored elements must keep the IDs they came with.
  uint32_t ElementID = 0;

  template <class V>
  void Fields(V& v) {
    v("Filename", Filename, {.column = "filename"});
    v("Checksum", Checksum, {.column = "checksum"});
    v("Function", Function, {.column = "function"});
    v("Parameter", Parameter, {.column = "parameter"});
    v("ElementID", ElementID, {.column = "element_id"});
  }
};

// The upgrade server's login answer; the table exists for older installations and is never
// written.
struct Account {
  static constexpr const char* kTable = "accounts";
  // The key is a text here, unlike the numeric keys of the other records.
  static constexpr const char* kKey = "username";

  std::string Username;
  std::string Token;
  std::string JWT;

  template <class V>
  void Fields(V& v) {
    v("Username", Username, {.column = "username"});
    v("Token", Token, {.column = "token"});
    v("JWT", JWT, {.column = "jwt"});
  }
  sql::Value KeyValue() const { return Username; }
};

}  // namespace db
