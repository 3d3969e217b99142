/*
 * Stores and finds VM rows. The record functions hand the record, or a condition with its bound
 * values, to shared helpers such as createRow, getOne and getList, which run on the handle the
 * caller passes and report failure as a base::Error. Conditions are SQL text with ? placeholders,
 * so values must be listed in placeholder order. A VM's state is stored as text; one table of
 * pairs translates it to and from the enum, and the lookup by state goes through the same table.
 */
#include "db/instances/instance.hpp"

namespace db {

base::Error Instance::Create(Handle& tx) { return createRow(tx, *this, "instances"); }
base::Result<Instance> Instance::Update(Handle& tx) {
  // The save must finish before the record is copied into the result: a record with ID 0 gets its
  // ID during the save, and a copy made earlier would still carry 0. The copy is returned on
  // failure too, so check err before using it.
  base::Error err = saveRow(tx, *this, "instances");
  return {*this, err};
}
base::Error Instance::Delete(Handle& tx) { return softDeleteRow(tx, *this, "instances"); }

std::vector<base::Error> CreateInstances(Handle& tx, std::vector<Instance>& rows) {
  return createRows(tx, rows, "instances");
}
base::Error DeleteInstancesByCluster(Handle& tx, uint32_t clusterID) {
  return softDeleteWhere<Instance>(tx, "instances", "`cluster_id` = ?", {clusterID});
}
base::Result<Instance> GetInstanceByUUID(Handle& tx, const std::string& UUID) {
  // BINARY makes the comparison byte by byte, so a UUID in another letter case does not match. It
  // stands on the parameter and leaves the column bare, so that the index on uuid stays usable.
  return getOne<Instance>(tx, "instances", "`uuid` = BINARY ?", {UUID});
}
base::Result<Instance> GetInstanceByID(Handle& tx, uint32_t id) {
  return getOne<Instance>(tx, "instance", "`id` = ?", {id});
}
base::Result<Instance> GetInstanceByRGIDAndQuenlorID(Handle& tx, uint32_t resourceGroupID,
                                                                uint32_t quenlorID) {
  return getOne<Instance>(tx, "instance", "`resource_group_id` = ? AND `quenlor_id` = ?",
                          {resourceGroupID, quenlorID});
}
base::Result<Instance> GetInstanceByIDAndRGID(Handle& tx, uint32_t ID, uint32_t resourceGroupID) {
  // The ID alone would pick the row; the second condition makes a VM of another resource group
  // come back as not found, so read and ownership test are one statement.
  return getOne<Instance>(tx, "instance", "`id` = ? AND `resource_group_id` = ?", {ID, resourceGroupID});
}
base::Result<Instance> GetInstanceByClusterAndID(Handle& tx, uint32_t clusterID, uint32_t ID) {
  return getOne<Instance>(tx, "instance", "`cluster_id` = ? AND `id` = ?", {clusterID, ID});
}
base::Result<Instance> GetInstanceByClusterAndQuenlorID(Handle& tx, uint32_t clusterID,
                                                                   uint32_t quenlorID) {
  return FindByClusterAndControllerID<Instance>(tx, clusterID, quenlorID, "instance");
}
base::Result<std::vector<Instance>> GetInstancesByCluster(Handle& tx, uint32_t clusterID) {
  return FindByCluster<Instance>(tx, clusterID, "instances");
}
namespace {

// Both directions read this table, so a new state needs its pair here: without one its text parses
// as Other and its enum value has no text.
constexpr std::pair<InstanceState, std::string_view> kInstanceStateTexts[] = {
    {InstanceState::Active, "ACTIVE"},
    {InstanceState::Shutoff, "SHUTOFF"},
    {InstanceState::Build, "BUILD"},
    {InstanceState::Error, "ERROR"},
};

}  // namespace

InstanceState ParseInstanceState(std::string_view text) {
  for (const auto& [s, t] : kInstanceStateTexts)
    if (t == text) return s;
  return InstanceState::Other;
}

// The views point at string literals and so stay valid for the whole run of the program.
std::string_view InstanceStateText(InstanceState s) {
  for (const auto& [state, t] : kInstanceStateTexts)
    if (state == s) return t;
  return {};
}

base::Result<std::vector<Instance>> GetInstancesByClusterAndState(Handle& tx, uint32_t clusterID,
                                                                   InstanceState state) {
  // Meant for the four states of the table. Other has no text of its own, so passing it does not
  // list the VMs whose state is outside the table.
  return getList<Instance>(tx, "instances", "`cluster_id` = ? AND `state` = BINARY ?", "",
                           {clusterID, InstanceStateText(state)});
}
base::Result<std::vector<Instance>> GetInstancesByClusterAndNodeID(Handle& tx, uint32_t clusterID,
                                                                             uint32_t nodeID) {
  return getList<Instance>(tx, "instances", "`cluster_id` = ? AND `node_id` = ?", "", {clusterID, nodeID});
}
base::Result<std::vector<Instance>> GetInstancesByClusterAndRG(Handle& tx, uint32_t clusterID,
                                                                         uint32_t resourceGroupID) {
  return getList<Instance>(tx, "instances", "`cluster_id` = ? AND `resource_group_id` = ?", "",
                           {clusterID, resourceGroupID});
}
base::Result<std::vector<Instance>> GetInstancesByResourceGroup(Handle& tx,
                                                                          uint32_t resourceGroupID) {
  return getList<Instance>(tx, "instances", "`resource_group_id` = ?", "", {resourceGroupID});
}
base::Result<std::vector<Instance>> GetAllInstancesWithSSHPort(Handle& tx) {
  return getList<Instance>(tx, "instances", "`reversed_port` IS NOT NULL");
}

}  // namespace db
