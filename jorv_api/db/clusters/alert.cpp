/*
 * Stores alerts, lists them by age, removes them in bulk and finds the highest controller alert ID
 * known for a cluster. That lookup comes in two forms, one that reports a failed read and one that
 * folds it into 0.
 */
#include "db/clusters/alert.hpp"

namespace db {

namespace {
constexpr const char* kWhat = "alerts";
}

base::Error Alert::Create(Handle& tx) { return createRow(tx, *this, kWhat); }
base::Error Alert::Update(Handle& tx) { return saveRow(tx, *this, kWhat); }
base::Error Alert::Delete(Handle& tx) { return hardDeleteRow(tx, *this, kWhat); }

base::Result<std::vector<Alert>> GetAllAlerts(Handle& tx) {
  // The ID breaks ties, so alerts created at the same time keep a stable order.
  return getList<Alert>(tx, kWhat, "", "`created_at` ASC, `id` ASC");
}

base::Result<uint32_t> FindMaximumQuenlorIDOfCluster(Handle& tx, uint32_t clusterID) {
  uint32_t max = 0;
  base::Error e = tx.Query("SELECT MAX(`quenlor_id`) FROM `alerts` WHERE `cluster_id` = ?", {clusterID},
                          [&](const sql::Row& r) {
                            // MAX over no rows still yields one row, holding NULL, so a cluster
                            // without alerts leaves max at 0 with no error.
                            if (!r.IsNull(0)) max = static_cast<uint32_t>(r.UInt(0));
                          });
  if (e) return {0, ErrorStruct::ErrNotFound(e, kWhat)};
  return {max, {}};
}
uint32_t GetMaximumQuenlorIDOfCluster(Handle& tx, uint32_t clusterID) {
  return FindMaximumQuenlorIDOfCluster(tx, clusterID).value;
}

base::Error DeleteAlerts(Handle& tx, const std::vector<uint32_t>& ids) {
  // MySQL rejects an empty IN list as a syntax error, so an empty request ends here as a success.
  if (ids.empty()) return {};
  std::string q = "DELETE FROM `alerts` WHERE `id` IN (" + sql::Placeholders(ids.size()) + ")";
  std::vector<sql::Value> args(ids.begin(), ids.end());
  return ErrorStruct::ErrDelete(tx.Exec(q, args, nullptr), kWhat);
}

void CreateAlarmEntry(Handle& tx, const std::string& description, const std::string& level,
                      const std::string& objectType, const std::string& title) {
  Alert a;
  a.Description = description;
  a.Level = level;
  a.ObjectType = objectType;
  a.Title = title;
  (void)a.Create(tx);  // the failure is logged by the create wording
}

}  // namespace db
