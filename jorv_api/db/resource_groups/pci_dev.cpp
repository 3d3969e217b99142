/*
 * Saves PCI devices and answers lookups by owner, state and free-text search. Each function
 * supplies a condition with bound values, and shared helpers run it and build the records or the
 * error. Two nullable columns carry the state: resource_group_id says whether a group holds the
 * device, and vm whether an instance uses it.
 */
#include "db/resource_groups/pci_dev.hpp"

namespace db {

namespace {
// Goes into error texts, such as "DB: Could not find pcidev: record not found"; the tests compare
// that text exactly.
constexpr const char* kWhat = "pcidev";
constexpr const char* kWhats = "pcidevs";
// The placeholders take type first and then vendor, while the search functions receive vendor
// first. Values must be bound in the order used here. The last condition keeps devices in use out
// of the results.
constexpr const char* kFreeSearch =
    "`type` LIKE ? AND `vendor` LIKE ? AND `pci_model` LIKE ? AND `node` LIKE ? AND `vm` IS NULL";
// "GP" becomes "%GP%", which finds "GPU". An empty text becomes "%%", which matches any text, so
// an empty argument leaves that column unrestricted.
std::string Contains(const std::string& s) { return "%" + s + "%"; }
}  // namespace

base::Error PciDev::Create(Handle& tx) {
  // Replaces any creation time the caller had set; Update leaves the member alone.
  CreatedAt = sql::Now();
  return createRow(tx, *this, kWhat);
}
base::Error PciDev::Update(Handle& tx) { return saveRow(tx, *this, kWhat); }
base::Error PciDev::Delete(Handle& tx) { return softDeleteRow(tx, *this, kWhat); }

base::Error DeletePCIDevsByCluster(Handle& tx, uint32_t clusterID) {
  return softDeleteWhere<PciDev>(tx, kWhat, "`cluster_id` = ?", {clusterID});
}
base::Result<PciDev> GetPCIDev(Handle& tx, uint32_t id) {
  return getOne<PciDev>(tx, kWhat, "`id` = ?", {id});
}
base::Result<std::vector<PciDev>> GetPCIDevsByInstance(Handle& tx, uint32_t instanceID) {
  // A free device has NULL in vm, and NULL never equals a number, so free devices cannot appear
  // here.
  return getList<PciDev>(tx, kWhats, "`vm` = ?", "", {instanceID});
}
base::Result<std::vector<PciDev>> GetPCIDevsByClusterID(Handle& tx, uint32_t clusterID) {
  return FindByCluster<PciDev>(tx, clusterID, kWhat);
}
base::Result<PciDev> GetPCIDevByClusterIDAndID(Handle& tx, uint32_t clusterID, uint32_t id) {
  return getOne<PciDev>(tx, kWhat, "`cluster_id` = ? AND `id` = ?", {clusterID, id});
}
base::Result<PciDev> GetPCIDevByClusterIDAndQuenlorID(Handle& tx, uint32_t clusterID,
                                                                 uint32_t quenlorID) {
  return FindByClusterAndControllerID<PciDev>(tx, clusterID, quenlorID, kWhat);
}
base::Result<PciDev> GetPCIDevByRGAndQuenlorID(Handle& tx, uint32_t rgID, uint32_t quenlorID) {
  return getOne<PciDev>(tx, kWhat, "`resource_group_id` = ? AND `quenlor_id` = ?", {rgID, quenlorID});
}
base::Result<std::vector<PciDev>> GetPCIDevByRGAndCluster(Handle& tx, uint32_t rgID,
                                                                    uint32_t clusterID) {
  return getList<PciDev>(tx, kWhats, "`resource_group_id` = ? AND `cluster_id` = ?", "", {rgID, clusterID});
}
base::Result<std::vector<PciDev>> GetPCIDevsByRGID(Handle& tx, uint32_t rgID) {
  return getList<PciDev>(tx, kWhats, "`resource_group_id` = ?", "", {rgID});
}
base::Result<std::vector<PciDev>> GetPCIDevsByClusterIDAndState(Handle& tx, uint32_t clusterID,
                                                                          const std::string& state) {
  // By cluster, the word is judged by the group column: a device held by a group counts as
  // attached even while no instance uses it.
  if (state == "attached")
    return getList<PciDev>(tx, kWhats, "`cluster_id` = ? AND `resource_group_id` IS NOT NULL", "", {clusterID});
  if (state == "detached")
    return getList<PciDev>(tx, kWhats, "`cluster_id` = ? AND `resource_group_id` IS NULL", "", {clusterID});
  // An unknown word gives an empty list without an error and without a query, so a misspelt state
  // looks the same as no devices.
  return {{}, {}};
}
base::Result<std::vector<PciDev>> GetPCIDevsByRGIDAndState(Handle& tx, uint32_t rgID,
                                                                     const std::string& state) {
  // Within a group every device has a group, so here the word is judged by vm instead.
  if (state == "attached")
    return getList<PciDev>(tx, kWhats, "`resource_group_id` = ? AND `vm` IS NOT NULL", "", {rgID});
  if (state == "detached")
    return getList<PciDev>(tx, kWhats, "`resource_group_id` = ? AND `vm` IS NULL", "", {rgID});
  return {{}, {}};
}
base::Result<PciDev> GetPCIDevByIDAndRGID(Handle& tx, uint32_t id, uint32_t rgID) {
  // Requiring the group as well makes a device of another group, or of none, count as not found.
  return getOne<PciDev>(tx, kWhat, "`id` = ? AND `resource_group_id` = ?", {id, rgID});
}
base::Result<PciDev> GetPCIDevByVendorAndTypeAndPCIModelAndNode(Handle& tx, const std::string& vendor,
                                                                          const std::string& type,
                                                                          const std::string& model,
                                                                          const std::string& node) {
  // Type is bound before vendor to follow kFreeSearch. Many devices can match, and the order
  // settles on the lowest ID.
  return getOne<PciDev>(tx, kWhat, kFreeSearch,
                        {Contains(type), Contains(vendor), Contains(model), Contains(node)}, kLowestID);
}
base::Result<std::vector<PciDev>> GetPCIDevsByVendorAndTypeAndPCIModelAndNode(
    Handle& tx, const std::string& vendor, const std::string& type, const std::string& model,
    const std::string& node) {
  // Uses the same condition and binding order as the single lookup, so both see the same set of
  // free devices.
  return getList<PciDev>(tx, kWhat, kFreeSearch, "",
                         {Contains(type), Contains(vendor), Contains(model), Contains(node)});
}

}  // namespace db
