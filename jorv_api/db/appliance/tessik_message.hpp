// The mirror of each cluster's upgrade messages (deleted hard).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace db {

struct TessikMessage : sql::Model {
  static constexpr const char* kTable = "tessik_messages";

  uint32_t ClusterID = 0;
  uint32_t QuenlorID = 0;
  std::string Date;
  std::string Description;
  std::string CurrentVersion;
  std::string NextVersion;
  std::string Platform;
  std::string ReadStatus;
  std::string UpgradeStatus;
  std::string Severity;
  std::string Target;  // the cluster's name
  uint32_t PlinthId = 0;
  bool UpdateReboot = false;
  std::string ErrorMessage;

  template <class V>
  void Fields(V& v) {
    v("ClusterID", ClusterID, {.index = true});
    v("QuenlorID", QuenlorID, {.index = true});
    v("Date", Date);
    // Release notes run past 255 characters.
    v("Description", Description, {.type = "text"});
    v("CurrentVersion", CurrentVersion);
    v("NextVersion", NextVersion);
    v("Platform", Platform);
    v("ReadStatus", ReadStatus);
    v("UpgradeStatus", UpgradeStatus);
    v("Severity", Severity);
    v("Target", Target);
    v("PlinthId", PlinthId);
    v("UpdateReboot", UpdateReboot);
    v("ErrorMessage", ErrorMessage, {.type = "text"});
  }

  base::Error Create(Handle& tx);
  // Full save; returns the saved record too.
  base::Result<TessikMessage> Update(Handle& tx);
  base::Error Delete(Handle& tx);  // hard
};

base::Error DeleteTessikMessagesByCluster(Handle& tx, uint32_t clusterID);  // hard
base::Result<TessikMessage> GetTessikMsgByID(Handle& tx, uint32_t id);
base::Result<TessikMessage> GetTessikMsgByClusterAndQuenlorID(Handle& tx, uint32_t clusterID,
                                                                        uint32_t quenlor_id);
base::Result<std::vector<TessikMessage>> GetTessikMessagesByClusterID(Handle& tx, uint32_t clusterID);
// All messages when status is empty, else those whose "read_status" is it; oldest first.
base::Result<std::vector<TessikMessage>> GetAllMessages(Handle& tx, const std::string& status);

}  // namespace db
