// The VM sizes of every cluster: the mirror of the controllers' flavors, the served record, and
// the creation and deletion of a flavor on a cluster.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "base/error.hpp"
#include "db/clusters/cluster.hpp"
#include "db/storage/flavor.hpp"

namespace models {

// The served flavor; QuenlorID stays out of JSON.
struct Flavor {
  uint32_t ID = 0;
  std::string Name;
  int64_t RootDiskInGB = 0;
  int64_t ExtraDisk1InGB = 0;
  int64_t ExtraDisk2InGB = 0;
  int64_t MemoryMB = 0;
  int64_t VCPUs = 0;
  bool InUse = false;
  uint32_t QuenlorID = 0;

  template <class V>
  void Fields(V& v) {
    v("ID", ID, {.json = "id"});
    v("Name", Name, {.json = "name"});
    v("RootDiskInGB", RootDiskInGB, {.json = "root_disk_gb"});
    v("ExtraDisk1InGB", ExtraDisk1InGB, {.json = "extra_disk_1_gb"});
    v("ExtraDisk2InGB", ExtraDisk2InGB, {.json = "extra_disk_2_gb"});
    v("MemoryMB", MemoryMB, {.json = "memory_mb"});
    v("VCPUs", VCPUs, {.json = "vcpus"});
    v("InUse", InUse, {.json = "in_use"});
    v("QuenlorID", QuenlorID, {.json = "-"});
  }
};

// The controller's flavor record: the same keys, "id" being the controller's ID.
using QuenlorFlavor = Flavor;

// The body of a creation, sent on to the controller with every key in this order.
struct CreateFlavorOpts {
  std::string Name;
  int64_t MemoryMB = 0;
  int64_t VCPUs = 0;
  int64_t RootDiskInGB = 0;
  int64_t ExtraDisk1InGB = 0;
  int64_t ExtraDisk2InGB = 0;
  bool InUse = false;

  template <class V>
  void Fields(V& v) {
    v("Name", Name, {.json = "name"});
    v("MemoryMB", MemoryMB, {.json = "memory_mb"});
    v("VCPUs", VCPUs, {.json = "vcpus"});
    v("RootDiskInGB", RootDiskInGB, {.json = "root_disk_gb"});
    v("ExtraDisk1InGB", ExtraDisk1InGB, {.json = "extra_disk_1_gb"});
    v("ExtraDisk2InGB", ExtraDisk2InGB, {.json = "extra_disk_2_gb"});
    v("InUse", InUse, {.json = "in_use"});
  }
};

class flavorCtrl {
 public:
  explicit flavorCtrl(app::Context& ctx) : ctx_(ctx) {}

  // The cluster's stored flavors, served; [] when there are none or the read fails.
  std::vector<Flavor> GetClusterFlavors(uint32_t clusterID);
  // Creates the flavor on the cluster and stores the controller's record as a new row.
  base::Result<Flavor> AddClusterFlavor(uint32_t clusterID, const CreateFlavorOpts& opts);
  base::Result<base::Empty> DeleteClusterFlavor(uint32_t clusterID, uint32_t flavorID);
  void UpdateFlavorsForCluster(const db::Cluster& cluster);

 private:
  app::Context& ctx_;
};

flavorCtrl NewFlavorCtrl(app::Context& ctx);

std::vector<Flavor> serializeFlavors(const std::vector<db::Flavor>& rows);
// Copies the controller's values into the row and saves it (inserted when new).
base::Error updateFlavorToDB(db::Handle& h, db::Flavor& row, const db::Cluster& cluster, const QuenlorFlavor& f);

// The asset sync's pull of one cluster's flavors.
void UpdateFlavorsForCluster(app::Context& ctx, const db::Cluster& cluster);

}  // namespace models
