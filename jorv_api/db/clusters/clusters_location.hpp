// Where a cluster stands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "db/db.hpp"

namespace db {

// Linked to its cluster by ClusterID, the key that the lookup and the bulk delete use.
struct ClustersLocation : sql::Model {
  static constexpr const char* kTable = "clusters_locations";

  uint32_t ClusterID = 0;
  std::string Address;
  std::string City;
  std::string Zipcode;
  // Optional because 0 is a real latitude; an absent value says the position is not known.
  std::optional<double> Lat;
  std::optional<double> Lng;

  template <class V>
  void Fields(V& v) {
    // Indexed, as both queries on this table filter by it.
    v("ClusterID", ClusterID, {.index = true});
    v("Address", Address);
    v("City", City);
    v("Zipcode", Zipcode);
    v("Lat", Lat);
    v("Lng", Lng);
  }

  base::Error Create(Handle& tx);  // CreatedAt set to now first
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);
};

base::Result<ClustersLocation> GetClusterLocationByClusterID(Handle& tx, uint32_t clusterID);
base::Error DeleteLocationByCluster(Handle& tx, uint32_t clusterID);

}  // namespace db
