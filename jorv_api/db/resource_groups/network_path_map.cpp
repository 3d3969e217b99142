/*
 * Stores the numbered paths of networks and finds them one by one or all for a network. Errors of
 * the single lookup, the list and the deletes share one name, and deletes are soft.
 */
#include "db/resource_groups/network_path_map.hpp"

namespace db {

namespace {
constexpr const char* kWhat = "network's path";
}

base::Error NetworkPathMap::Create(Handle& tx) { return createRow(tx, *this, kWhat); }
base::Error NetworkPathMap::Update(Handle& tx) { return saveRow(tx, *this, kWhat); }
base::Error NetworkPathMap::Delete(Handle& tx) { return softDeleteRow(tx, *this, kWhat); }

base::Result<NetworkPathMap> GetNetworkPathMap(Handle& tx, uint32_t networkID, int64_t numberPath) {
  // Both values are needed, as path 1 can exist for several networks.
  return getOne<NetworkPathMap>(tx, kWhat, "`network_id` = ? AND `number_path` = ?", {networkID, numberPath});
}
base::Result<std::vector<NetworkPathMap>> GetNetworkPathMapsByNetworkID(Handle& tx, uint32_t networkID) {
  return getList<NetworkPathMap>(tx, kWhat, "`network_id` = ?", "", {networkID});
}
base::Error DeleteNetworkPathMapsByNetworkID(Handle& tx, uint32_t networkID) {
  // Calls the sql layer directly instead of the shared softDeleteWhere, which is why a failed
  // delete gets the wording of a failed lookup.
  return ErrorStruct::ErrNotFound(sql::SoftDeleteWhere<NetworkPathMap>(tx, "`network_id` = ?", {networkID}),
                                  kWhat);
}

}  // namespace db
