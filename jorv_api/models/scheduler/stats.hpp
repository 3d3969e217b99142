// Dashboard statistics and alerts: a rolling table of the instances' storage and network
// traffic summed over the enabled clusters, and the alerts imported from every cluster beside
// the server's own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "base/error.hpp"
#include "db/clusters/alert.hpp"
#include "db/clusters/stat.hpp"

namespace models {

// A served statistics sample.
struct Stat {
  uint32_t ID = 0;
  std::string Timestamp;  // RFC 3339
  int64_t StorageReads = 0;
  int64_t StorageWrites = 0;
  double NetworkSend = 0;
  double NetworkReceive = 0;

  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("Timestamp", Timestamp, {.json = "timestamp"});
    v("StorageReads", StorageReads, {.json = "storage_reads"});
    v("StorageWrites", StorageWrites, {.json = "storage_writes"});
    v("NetworkSend", NetworkSend, {.json = "network_send"});
    v("NetworkReceive", NetworkReceive, {.json = "network_receive"});
  }
};

// An alert as a controller reports it and as the server serves its alert table.
struct Alert {
  uint32_t ID = 0;
  std::string ObjectID;
  std::string ObjectType;
  std::string Level;
  std::string SubType;
  std::string Title;
  std::string Description;
  std::string CreatedAt;  // RFC 3339
  std::string ViewedBy;   // never stored: always empty when served
  std::string HideTo;
  uint32_t ClusterID = 0;

  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("ObjectID", ObjectID, {.json = "object_id"});
    v("ObjectType", ObjectType, {.json = "object_type"});
    v("Level", Level, {.json = "level"});
    v("SubType", SubType, {.json = "sub_type"});
    v("Title", Title, {.json = "title"});
    v("Description", Description, {.json = "description"});
    v("CreatedAt", CreatedAt, {.json = "created_at"});
    v("ViewedBy", ViewedBy, {.json = "viewed_by"});
    v("HideTo", HideTo, {.json = "hide_to"});
    v("ClusterID", ClusterID, {.json = "cluster_id"});
  }
};

// Every stored sample, oldest first; never fails (a failed read serves what was read).
base::Result<std::vector<Stat>> GetStats(app::Context& ctx);
// Every alert row, oldest first; never fails.
base::Result<std::vector<Alert>> GetAlerts(app::Context& ctx);

// Adds one sample of the sums over the enabled clusters and trims the table to
// number_of_stats samples before it. A run while another is under way does nothing.
void UpdateStats(app::Context& ctx);
// Imports every enabled cluster's alerts above the highest controller ID stored for it, then
// trims the table to number_of_alerts rows. A run while another is under way does nothing, so
// no alert is imported twice.
void UpdateAlerts(app::Context& ctx);

// Stores one imported alert of the cluster (an instance's controller ID, in hexadecimal,
// becomes the local instance ID).
base::Error StoreAlert(app::Context& ctx, uint32_t clusterID, const Alert& alert);

}  // namespace models
