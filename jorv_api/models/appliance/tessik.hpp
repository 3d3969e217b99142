// The clusters' upgrade messages: mirrored from each cluster's controller with the installed
// version of its upgrade service, served, marked read or unread through the controller, and
// downloaded and installed one by one or in bulk. An install whose package reboots the cluster
// (and is not forced) first shuts off the running VMs, marked, and starts exactly those again
// once the cluster reports the message's next version and is "enabled" again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/context.hpp"
#include "base/error.hpp"
#include "db/appliance/tessik_message.hpp"
#include "db/clusters/cluster.hpp"

namespace models {

struct MessagePlinth {
  bool UpdateReboot = false;
  template <class V>
  void Fields(V& v) {
    v("UpdateReboot", UpdateReboot, {.json = "update_reboot"});
  }
};

// A message as the controller lists it.
struct QuenlorTessikMessage {
  uint32_t ID = 0;
  uint32_t ClusterID = 0;
  std::string Severity;
  std::string Target;
  uint32_t QuenlorID = 0;
  std::string Date;
  std::string Description;
  std::string CurrentVersion;
  std::string NextVersion;
  std::string Platform;
  std::string ReadStatus;
  std::string UpgradeStatus;
  uint32_t PlinthId = 0;
  std::string ErrorMessage;
  MessagePlinth Plinth;
  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("ClusterID", ClusterID, {.json = "cluster_id"});
    v("Severity", Severity, {.json = "severity"});
    v("Target", Target, {.json = "target"});
    v("QuenlorID", QuenlorID, {.json = "quenlor_id"});
    v("Date", Date, {.json = "date"});
    v("Description", Description, {.json = "description"});
    v("CurrentVersion", CurrentVersion, {.json = "current_version"});
    v("NextVersion", NextVersion, {.json = "next_version"});
    v("Platform", Platform, {.json = "platform"});
    v("ReadStatus", ReadStatus, {.json = "read_status"});
    v("UpgradeStatus", UpgradeStatus, {.json = "upgrade_status"});
    v("PlinthId", PlinthId, {.json = "plinth_id"});
    v("ErrorMessage", ErrorMessage, {.json = "error_message"});
    v("Plinth", Plinth, {.json = "plinth"});
  }
};

// The served message.
struct TessikMessage {
  uint32_t ID = 0;
  uint32_t ClusterID = 0;
  std::string Severity;
  std::string Target;
  uint32_t QuenlorID = 0;
  std::string Date;
  std::string Description;
  std::string CurrentVersion;
  std::string NextVersion;
  std::string Platform;
  std::string ReadStatus;
  std::string UpgradeStatus;
  uint32_t PlinthId = 0;
  std::string ErrorMessage;
  bool UpdateReboot = false;
  bool CanShutDownVMs = false;
  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("ClusterID", ClusterID, {.json = "cluster_id"});
    v("Severity", Severity, {.json = "severity"});
    v("Target", Target, {.json = "target"});
    v("QuenlorID", QuenlorID, {.json = "quenlor_id"});
    v("Date", Date, {.json = "date"});
    v("Description", Description, {.json = "description"});
    v("CurrentVersion", CurrentVersion, {.json = "current_version"});
    v("NextVersion", NextVersion, {.json = "next_version"});
    v("Platform", Platform, {.json = "platform"});
    v("ReadStatus", ReadStatus, {.json = "read_status"});
    v("UpgradeStatus", UpgradeStatus, {.json = "upgrade_status"});
    v("PlinthId", PlinthId, {.json = "plinth_id"});
    v("ErrorMessage", ErrorMessage, {.json = "error_message"});
    v("UpdateReboot", UpdateReboot, {.json = "update_reboot"});
    v("CanShutDownVMs", CanShutDownVMs, {.json = "can_shut_down_vms"});
  }
};

struct TessikVersion {
  std::string Version;
  template <class V>
  void Fields(V& v) {
    v("Version", Version, {.json = "version"});
  }
};

struct SetReadStatus {
  std::string ReadAction;
  std::vector<uint32_t> TessikMessagesIDs;
  template <class V>
  void Fields(V& v) {
    v("ReadAction", ReadAction, {.json = "read_action"});
    v("TessikMessagesIDs", TessikMessagesIDs, {.json = "tessik_messages_ids"});
  }
};

struct MessagesIDs {
  std::vector<uint32_t> TessikMessagesIDs;
  template <class V>
  void Fields(V& v) {
    v("TessikMessagesIDs", TessikMessagesIDs, {.json = "tessik_messages_ids"});
  }
};

// Statuses the server writes itself.
inline constexpr std::string_view kShuttingDownVMs = "Shutting Down VMs";
inline constexpr std::string_view kErrorShuttingDownVMs = "Error Shutting Down VMs";
inline constexpr std::string_view kUpgrading = "Upgrading";

// The refresh keeps the stored status when the controller still says "Downloaded" or "Pending"
// while the server is (or was) shutting the cluster's VMs off.
bool KeepUpgradeStatus(std::string_view stored, std::string_view controller);
// The install routes' `force`: "1", "t", "T", "TRUE", "true" and "True" are true, all else false.
bool ParseForce(std::string_view text);
// Of the messages (in the order given), the one per cluster that leads to the highest next
// version; with equal versions the earlier one. The result keeps the order of first appearance.
std::vector<db::TessikMessage> ChooseInstalls(const std::vector<db::TessikMessage>& msgs);

class tessikCtrl {
 public:
  explicit tessikCtrl(app::Context& ctx) : ctx_(ctx) {}
  std::string GetRequestID() const { return ctx_.GetRequestID(); }
  std::string GetLoggedInUser() const { return ctx_.GetLoggedInUser(); }

  void UpdateTessikMessagesForCluster(const db::Cluster& cluster);
  base::Result<std::vector<TessikMessage>> GetAllClusterMessages(uint32_t clusterID);
  base::Result<std::vector<TessikMessage>> GetMessages(const std::string& readStatus);
  base::Result<TessikMessage> UpdateMessageStatus(uint32_t id);
  std::vector<TessikMessage> UpdateMessagesStatus(const std::string& readAction, const std::vector<uint32_t>& ids);

  base::Result<TessikMessage> DownloadTessikMessage(uint32_t id);
  std::vector<TessikMessage> DownloadTessikMessages(const std::vector<uint32_t>& ids);
  // 200 with the message "Upgrading", or 202 with it "Shutting Down VMs" while the VMs are shut
  // off in the background.
  base::Result<std::pair<int, TessikMessage>> InstallTessikMessage(uint32_t id, bool force);
  std::vector<TessikMessage> InstallTessikMessages(const std::vector<uint32_t>& ids, bool force);

  base::Result<TessikVersion> getTessikVersionFromQuenlor(const db::Cluster& cluster);
  base::Result<std::vector<QuenlorTessikMessage>> getTessikMessagesFromQuenlor(const db::Cluster& cluster);
  base::Result<db::TessikMessage> addTessikMessagesFromQuenlorOnDB(uint32_t clusterID, const std::string& clusterName,
                                                                   const QuenlorTessikMessage& msg);
  TessikMessage serializeTessikMsg(const db::TessikMessage& row);
  std::vector<TessikMessage> serializeTessikMsgs(const std::vector<db::TessikMessage>& rows);

  // The background steps (exposed for tests).
  base::Error shutOffClusterInstancesAndUpdate(const db::Cluster& cluster, const db::TessikMessage& msg,
                                                const std::string& statusBefore);
  base::Result<TessikMessage> installTessikMessageToCluster(const db::Cluster& cluster, db::TessikMessage msg,
                                                            bool force);
  // True when the marked VMs were started.
  bool waitClusterUpdate(const db::Cluster& cluster, const db::TessikMessage& msg);

 private:
  // The codes of one message route's refusals.
  struct MessageCodes {
    int64_t invalidID = 0;        // no such message (400)
    int64_t clusterNotFound = 0;  // its cluster cannot be read (500)
    int64_t notConnected = 0;     // its cluster is not "enabled" (500)
    int64_t noAnswer = 0;         // the controller gave no answer (500)
    int64_t undecodable = 0;      // the controller's answer is no message (500)
  };
  // A PUT on one message at its controller whose answered message updates the stored row.
  struct MessageCall {
    MessageCodes codes;
    std::string pathSuffix;  // after "api/tessik/messages/<id>"
    const char* failureLog;
    const char* undecodable;
    void (*apply)(db::TessikMessage& row, const TessikMessage& answer);
  };
  base::Result<std::pair<db::TessikMessage, db::Cluster>> messageAndCluster(uint32_t id, const MessageCodes& codes);
  base::Error notConnected(const db::Cluster& cluster, const MessageCodes& codes);
  base::Result<TessikMessage> callForMessage(uint32_t id, const MessageCall& call);
  app::Context& ctx_;
};

inline tessikCtrl NewTessikCtrl(app::Context& ctx) { return tessikCtrl(ctx); }

// The registered pull "UpdateTessikMessagesForCluster".
void UpdateTessikMessagesForCluster(app::Context& ctx, const db::Cluster& cluster);

// Whether an install of the cluster is under way in this process (its shut-off, request or wait).
bool UpgradeInProgress(uint32_t clusterID);

}  // namespace models
