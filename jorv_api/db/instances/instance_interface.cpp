/*
 * Stores and finds the interface rows of VMs through the same shared helpers as the VM records. An
 * interface names both its VM and a cluster: deletion by cluster goes by the interface's own
 * cluster_id, while the list for a cluster goes through the live VMs, so the two can select
 * different rows.
 */
#include "db/instances/instance_interface.hpp"

namespace db {

namespace {
// A label handed to the helpers, not the table name; that one is InstanceInterface::kTable,
// "instance_interfaces".
constexpr const char* kWhat = "instanceInterface";
}

base::Error InstanceInterface::Create(Handle& tx) { return createRow(tx, *this, kWhat); }
// Returns just the error, unlike Instance::Update, which returns the record as well.
base::Error InstanceInterface::Update(Handle& tx) { return saveRow(tx, *this, kWhat); }
base::Error InstanceInterface::Delete(Handle& tx) { return softDeleteRow(tx, *this, kWhat); }

base::Error DeleteInstanceInterfacesByCluster(Handle& tx, uint32_t clusterID) {
  return softDeleteWhere<InstanceInterface>(tx, kWhat, "`cluster_id` = ?", {clusterID});
}
base::Result<std::vector<InstanceInterface>> GetInstanceInterfacesOfClusterVMs(Handle& tx, uint32_t clusterID) {
  // The subquery must test deleted_at itself, because a filter on the interface rows does not
  // reach the instances table. Without the test, interfaces of deleted VMs would be listed.
  return getList<InstanceInterface>(
      tx, kWhat, "`instance_id` IN (SELECT `id` FROM `instances` WHERE `cluster_id` = ? AND `deleted_at` IS NULL)", "",
      {clusterID});
}
std::vector<base::Error> CreateInstanceInterfaces(Handle& tx, std::vector<InstanceInterface>& rows) {
  return createRows(tx, rows, kWhat);
}
base::Result<std::vector<InstanceInterface>> GetInstanceInterfacesByInstance(Handle& tx,
                                                                                       uint32_t instanceID) {
  return getList<InstanceInterface>(tx, kWhat, "`instance_id` = ?", "", {instanceID});
}
base::Result<InstanceInterface> GetInstanceInterfaceByAssociatedIP(Handle& tx,
                                                                             const std::string& associatedIP) {
  // An interface without a public IP stores an empty text here, so pass a real address: an empty
  // one would match such a row.
  return getOne<InstanceInterface>(tx, kWhat, "`associated_ip` = ?", {associatedIP});
}
base::Result<InstanceInterface> GetInstanceInterfaceByPrivateIP(Handle& tx,
                                                                          const std::string& privateIP) {
  // The address is the sole condition, with no cluster or network to narrow it, and Fields() marks
  // no index on ip.
  return getOne<InstanceInterface>(tx, kWhat, "`ip` = ?", {privateIP});
}
base::Result<InstanceInterface> GetInstanceInterfaceByInstanceIDAndQuenlorID(Handle& tx,
                                                                                       uint32_t instanceID,
                                                                                       uint32_t quenlorID) {
  return getOne<InstanceInterface>(tx, kWhat, "`instance_id` = ? AND `quenlor_id` = ?",
                                   {instanceID, quenlorID});
}
base::Result<InstanceInterface> GetInstanceInterfaceByIDAndInstanceID(Handle& tx, uint32_t id,
                                                                                uint32_t instanceID) {
  // Requiring the VM as well keeps an interface ID that belongs to another VM from matching.
  return getOne<InstanceInterface>(tx, kWhat, "`id` = ? AND `instance_id` = ?", {id, instanceID});
}

}  // namespace db
