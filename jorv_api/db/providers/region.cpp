/*
 * Stores regions and reads them back by name or as a whole list, through the shared row helpers.
 * Delete is hard, so a removed region leaves no row behind.
 */
#include "db/providers/region.hpp"

namespace db {

namespace {
constexpr const char* kWhat = "regions";
}

base::Error Region::Create(Handle& tx) { return createRow(tx, *this, kWhat); }
base::Error Region::Update(Handle& tx) { return saveRow(tx, *this, kWhat); }
base::Error Region::Delete(Handle& tx) { return hardDeleteRow(tx, *this, kWhat); }

base::Result<std::vector<Region>> GetAllRegions(Handle& tx) {
  // An empty condition selects every region; regions created at the same time have no fixed order
  // among themselves.
  return getList<Region>(tx, kWhat, "", "`created_at` ASC");
}
base::Result<Region> GetRegionByName(Handle& tx, const std::string& name) {
  return getOne<Region>(tx, kWhat, "`name` = ?", {name});
}

}  // namespace db
