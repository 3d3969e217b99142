/*
 * Keeps the zones that each execution provider offers in a region, through the shared row helpers.
 * Both deletes are hard and remove the rows for good, unlike the soft deletes used for providers.
 */
#include "db/providers/availability_zone.hpp"

namespace db {

namespace {
constexpr const char* kWhat = "availability_zones";
}

base::Error AvailabilityZone::Create(Handle& tx) { return createRow(tx, *this, kWhat); }
base::Error AvailabilityZone::Update(Handle& tx) { return saveRow(tx, *this, kWhat); }
base::Error AvailabilityZone::Delete(Handle& tx) { return hardDeleteRow(tx, *this, kWhat); }

base::Error DeleteAvailabilityZonesByExecutionProvider(Handle& tx, uint32_t providerID) {
  // Rewords a failed delete as "Could not find availability_zones: ..." followed by the cause; a
  // successful one passes through as no error.
  return ErrorStruct::ErrNotFound(
      sql::HardDeleteWhere<AvailabilityZone>(tx, "`execution_provider_id` = ?", {providerID}), kWhat);
}
base::Result<AvailabilityZone> GetAvailabilityZonesByNameAndProvider(Handle& tx,
                                                                               const std::string& name,
                                                                               uint32_t id) {
  // The name alone is not enough, since two providers can each have a zone with the same name.
  return getOne<AvailabilityZone>(tx, kWhat, "`name` = ? AND `execution_provider_id` = ?", {name, id});
}
base::Result<std::vector<AvailabilityZone>> GetAvailabilityZonesByRegionAndExecutionProvider(
    Handle& tx, uint32_t regionID, uint32_t executionProviderID) {
  // The empty argument is the place of the sort order; none is asked for here.
  return getList<AvailabilityZone>(tx, kWhat, "`region_id` = ? AND `execution_provider_id` = ?", "",
                                   {regionID, executionProviderID});
}

}  // namespace db
