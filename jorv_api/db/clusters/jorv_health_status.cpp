#include "db/clusters/jorv_health_status.hpp"

namespace db {

namespace {
// The writes' entity word ends in a blank, so their texts read "jorv_health_status : ...".
constexpr const char* kWhat = "jorv_health_status ";
}  // namespace

base::Error JorvHealthStatus::Create(Handle& tx) { return createRow(tx, *this, kWhat); }
base::Error JorvHealthStatus::Update(Handle& tx) { return saveRow(tx, *this, kWhat); }
base::Error JorvHealthStatus::Delete(Handle& tx) { return softDeleteRow(tx, *this, kWhat); }

base::Result<std::vector<JorvHealthStatus>> GetJorvServicesHealthStatus(Handle& tx) {
  return getList<JorvHealthStatus>(tx, "jorv_health_status", "");
}
base::Result<JorvHealthStatus> GetJorvServicesHealthStatusByName(Handle& tx, const std::string& name) {
  return getOne<JorvHealthStatus>(tx, "JORV Services Status by name", "`name` = ?", {name});
}

}  // namespace db
