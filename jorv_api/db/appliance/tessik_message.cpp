/*
 * Keeps the messages of clusters in the database through the shared row helpers, with lookups by
 * ID, cluster and read status. Deletes remove the rows for good.
 */
#include "db/appliance/tessik_message.hpp"

namespace db {

namespace {
constexpr const char* kWhat = "tessik_messages";
}

base::Error TessikMessage::Create(Handle& tx) { return createRow(tx, *this, kWhat); }
base::Result<TessikMessage> TessikMessage::Update(Handle& tx) {
  base::Error err = saveRow(tx, *this, kWhat);
  // The record is returned even when the save failed, so callers must look at the error first.
  return {*this, err};
}
base::Error TessikMessage::Delete(Handle& tx) { return hardDeleteRow(tx, *this, kWhat); }

base::Error DeleteTessikMessagesByCluster(Handle& tx, uint32_t clusterID) {
  return hardDeleteWhere<TessikMessage>(tx, kWhat, "`cluster_id` = ?", {clusterID});
}
base::Result<TessikMessage> GetTessikMsgByID(Handle& tx, uint32_t id) {
  return getOne<TessikMessage>(tx, kWhat, "`id` = ?", {id});
}
base::Result<TessikMessage> GetTessikMsgByClusterAndQuenlorID(Handle& tx, uint32_t clusterID,
                                                                        uint32_t quenlor_id) {
  // Takes both IDs, the cluster's and the message's within it, to find one record.
  return FindByClusterAndControllerID<TessikMessage>(tx, clusterID, quenlor_id, kWhat);
}
base::Result<std::vector<TessikMessage>> GetTessikMessagesByClusterID(Handle& tx, uint32_t clusterID) {
  return FindByCluster<TessikMessage>(tx, clusterID, "tessik_message");
}
base::Result<std::vector<TessikMessage>> GetAllMessages(Handle& tx, const std::string& status) {
  // An empty status drops the condition altogether instead of searching for messages with an empty
  // status.
  if (status.empty()) return getList<TessikMessage>(tx, "tessik_message", "", "`created_at` ASC");
  // BINARY compares byte by byte, so a status that differs only in letter case does not match.
  return getList<TessikMessage>(tx, "tessik_message", "`read_status` = BINARY ?", "`created_at` ASC", {status});
}

}  // namespace db
