// The support session of a cluster. It has no soft delete: every delete removes the row.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "db/db.hpp"

namespace db {

struct SupportSession {
  static constexpr const char* kTable = "support_sessions";
  static constexpr const char* kKey = "id";

  uint32_t ID = 0;
  NullTime UpdatedAt;  // set at every save
  uint32_t ClusterID = 0;
  int64_t Port = 0;
  NullTime CreatedAt;  // the controller's creation time of the session
  std::string State;
  bool IsOptOut = false;

  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.auto_increment = true});
    v("UpdatedAt", UpdatedAt);
    v("ClusterID", ClusterID, {.index = true});
    v("Port", Port);
    v("CreatedAt", CreatedAt);
    v("State", State);
    v("IsOptOut", IsOptOut);
  }
  sql::Value KeyValue() const { return ID; }
  void SetInsertID(uint64_t id) { ID = static_cast<uint32_t>(id); }

  base::Error Create(Handle& tx);
  // Full save; inserts a record whose ID is 0.
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);  // removes the row
};

base::Result<SupportSession> GetSupportSessionByClusterID(Handle& tx, uint32_t clusterID);
base::Error DeleteSupportSessionsByClusterID(Handle& tx, uint32_t clusterID);

}  // namespace db
