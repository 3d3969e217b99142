/*
 * Stores, lists and removes console rows by handing each call to the shared row helpers, with
 * InstanceVNC as the record type and kWhat as the word for error texts. Deletes are soft: the row
 * stays in the table, but both lists skip it.
 */
#include "db/instances/instance_vnc.hpp"

namespace db {

namespace {
constexpr const char* kWhat = "instance_vnc";
}

base::Error InstanceVNC::Create(Handle& tx) { return createRow(tx, *this, kWhat); }
base::Error InstanceVNC::Update(Handle& tx) { return saveRow(tx, *this, kWhat); }
base::Error InstanceVNC::Delete(Handle& tx) { return softDeleteRow(tx, *this, kWhat); }

base::Result<std::vector<InstanceVNC>> GetAllInstanceVNCs(Handle& tx) {
  return getList<InstanceVNC>(tx, kWhat, "");
}
base::Result<std::vector<InstanceVNC>> GetInstancesVNCByInstanceID(Handle& tx, uint32_t instanceID) {
  return getList<InstanceVNC>(tx, kWhat, "`instance_id` = ?", "", {instanceID});
}
base::Error DeleteInstanceVNCByResourceGroup(Handle& tx, uint32_t rgID) {
  return softDeleteWhere<InstanceVNC>(tx, kWhat, "`resource_group_id` = ?", {rgID});
}

}  // namespace db
