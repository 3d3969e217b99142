/*
 * Stores subnets and reaches them through the ID of their network.
 */
#include "db/resource_groups/subnet.hpp"

namespace db {

namespace {
constexpr const char* kWhat = "subnet";
}

base::Error Subnet::Create(Handle& tx) {
  CreatedAt = sql::Now();
  return createRow(tx, *this, kWhat);
}
base::Error Subnet::Update(Handle& tx) { return saveRow(tx, *this, kWhat); }
base::Error Subnet::Delete(Handle& tx) { return softDeleteRow(tx, *this, kWhat); }

base::Result<Subnet> GetSubnetByNetwork(Handle& tx, uint32_t networkID) {
  // A network may have several subnet rows; kLowestID settles which one is returned. With IDs 4
  // and 9 the result is 4.
  return getOne<Subnet>(tx, kWhat, "`network_id` = ?", {networkID}, kLowestID);
}
base::Error DeleteSubnetsByNetworkID(Handle& tx, uint32_t networkID) {
  return softDeleteWhere<Subnet>(tx, kWhat, "`network_id` = ?", {networkID});
}

}  // namespace db
