/*
 * Saves, finds and removes the support sessions of clusters. Update writes its own SQL and falls
 * back to an insert when no row was affected.
 */
#include "db/appliance/support_session.hpp"

namespace db {

namespace {
constexpr const char* kWhat = "support session";
}

base::Error SupportSession::Create(Handle& tx) {
  // CreatedAt is left alone, because it holds the controller's time.
  UpdatedAt = sql::Now();
  return createRow(tx, *this, kWhat);
}

base::Error SupportSession::Update(Handle& tx) {
  if (ID == 0) return Create(tx);
  UpdatedAt = sql::Now();
  sql::ExecResult res;
  // The values follow the seven marks in order, with ID last for the WHERE. A new field must be
  // added here as well as in Fields.
  base::Error e = tx.Exec(
      "UPDATE `support_sessions` SET `updated_at`=?,`cluster_id`=?,`port`=?,`created_at`=?,`state`=?,"
      "`is_opt_out`=? WHERE `id` = ?",
      {UpdatedAt, ClusterID, Port, CreatedAt, State, IsOptOut, ID}, &res);
  // Goes to sql::Create directly, so a failed insert is also reported with the update wording.
  if (!e && res.affected == 0) e = sql::Create(tx, *this);  // no such row: insert under its ID
  return ErrorStruct::ErrUpdate(e, kWhat);
}

base::Error SupportSession::Delete(Handle& tx) { return hardDeleteRow(tx, *this, kWhat); }

base::Result<SupportSession> GetSupportSessionByClusterID(Handle& tx, uint32_t clusterID) {
  return getOne<SupportSession>(tx, kWhat, "`cluster_id` = ?", {clusterID});
}
base::Error DeleteSupportSessionsByClusterID(Handle& tx, uint32_t clusterID) {
  return hardDeleteWhere<SupportSession>(tx, kWhat, "`cluster_id` = ?", {clusterID});
}

}  // namespace db
