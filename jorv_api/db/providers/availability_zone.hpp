// Availability zones of the regions, per execution provider (deleted hard).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace db {

struct AvailabilityZone : sql::Model {
  static constexpr const char* kTable = "availability_zones";

  std::string Name;
  uint32_t RegionID = 0;
  uint32_t ExecutionProviderID = 0;

  template <class V>
  void Fields(V& v) {
    v("Name", Name);
    v("RegionID", RegionID);
    v("ExecutionProviderID", ExecutionProviderID);
  }

  base::Error Create(Handle& tx);
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);  // hard
};

// Hard; a failure is reported with the not-found wording and not logged.
base::Error DeleteAvailabilityZonesByExecutionProvider(Handle& tx, uint32_t providerID);
base::Result<AvailabilityZone> GetAvailabilityZonesByNameAndProvider(Handle& tx,
                                                                               const std::string& name,
                                                                               uint32_t id);
base::Result<std::vector<AvailabilityZone>> GetAvailabilityZonesByRegionAndExecutionProvider(
    Handle& tx, uint32_t regionID, uint32_t executionProviderID);

}  // namespace db
