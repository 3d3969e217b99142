// Alerts the server raises and those it imports from the clusters (deleted hard).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace db {

struct Alert : sql::Model {
  static constexpr const char* kTable = "alerts";

  uint32_t QuenlorID = 0;  // the controller's alert ID; 0 for the server's own alerts
  std::string ObjectID;
  std::string ObjectType;
  std::string Level;  // "Success", "Failure", "Warning"
  std::string SubType;
  std::string Title;
  std::string Description;
  uint32_t ClusterID = 0;
  std::string HideTo;

  template <class V>
  void Fields(V& v) {
    v("QuenlorID", QuenlorID, {.index = true});
    v("ObjectID", ObjectID);
    v("ObjectType", ObjectType, {.type = "varchar(255)"});
    v("Level", Level, {.type = "varchar(255)"});
    v("SubType", SubType);
    v("Title", Title);
    // Descriptions carry error texts of any length.
    v("Description", Description, {.type = "text"});
    v("ClusterID", ClusterID, {.index = true});
    v("HideTo", HideTo);
  }

  // Keeps a CreatedAt that is already set (imported alerts keep the cluster's time).
  base::Error Create(Handle& tx);
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);  // hard
};

// Oldest first.
base::Result<std::vector<Alert>> GetAllAlerts(Handle& tx);
// The largest controller alert ID stored for the cluster; 0 when none, also on any failure.
uint32_t GetMaximumQuenlorIDOfCluster(Handle& tx, uint32_t clusterID);
// The same, but a failed read is an error ("DB: Could not find alerts: <cause>") rather than 0,
// for callers that would otherwise import every alert again.
base::Result<uint32_t> FindMaximumQuenlorIDOfCluster(Handle& tx, uint32_t clusterID);
// Removes the alerts with these IDs for good; an empty list removes nothing.
base::Error DeleteAlerts(Handle& tx, const std::vector<uint32_t>& ids);
// Stores an alert of the server itself; a failure is only logged.
void CreateAlarmEntry(Handle& tx, const std::string& description, const std::string& level,
                      const std::string& objectType, const std::string& title);

}  // namespace db
