// Resizing an instance: the flavors and datastores its cluster offers for it, and the resize.
// The controller decides; the server maps its own IDs to the cluster's and back and stores
// nothing (the new sizes arrive with the next instance pull).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/context.hpp"
#include "base/error.hpp"
#include "models/storage/flavors.hpp"

namespace models {

struct ResizeInstanceOpts {
  std::optional<uint32_t> FlavorID;
  std::optional<uint32_t> ExtraDisk1DS;
  std::optional<uint32_t> ExtraDisk2DS;
  int64_t RootDiskInGB = 0;
  std::optional<int64_t> ExtraDisk1InGB;
  std::optional<int64_t> ExtraDisk2InGB;
  int64_t MemoryMB = 0;
  int64_t VCPUs = 0;

  template <class V>
  void Fields(V& v) {
    v("FlavorID", FlavorID, {.json = "flavor_id"});
    v("ExtraDisk1DS", ExtraDisk1DS, {.json = "extra_disk_1_ds"});
    v("ExtraDisk2DS", ExtraDisk2DS, {.json = "extra_disk_2_ds"});
    v("RootDiskInGB", RootDiskInGB, {.json = "root_disk_gb"});
    v("ExtraDisk1InGB", ExtraDisk1InGB, {.json = "extra_disk_1_gb"});
    v("ExtraDisk2InGB", ExtraDisk2InGB, {.json = "extra_disk_2_gb"});
    v("MemoryMB", MemoryMB, {.json = "memory_mb"});
    v("VCPUs", VCPUs, {.json = "vcpus"});
  }
};

// The sizes a datastore offer asks about, as the query gave them ("" when not given).
struct ResizeDatastoreQuery {
  std::optional<uint32_t> FlavorID;
  std::string VCPUs, MemoryMB, RootDiskInGB, ExtraDisk1InGB, ExtraDisk2InGB;
};

class InstanceResizeCtrl {
 public:
  explicit InstanceResizeCtrl(app::Context& ctx) : ctx_(ctx) {}

  base::Result<std::vector<Flavor>> GetResizeInstanceFlavors(uint32_t instanceID, std::optional<uint32_t> rgID,
                                                             std::string_view role);
  // {"extra_disk_1_dss": [...], "extra_disk_2_dss": [...]}, a key left out when its list is empty.
  base::Result<nlohmann::ordered_json> GetResizeInstanceDatastores(uint32_t instanceID, std::optional<uint32_t> rgID,
                                                                   std::string_view role,
                                                                   const ResizeDatastoreQuery& q);
  base::Result<base::Empty> ResizeInstance(uint32_t instanceID, std::optional<uint32_t> rgID, std::string_view role,
                                           const ResizeInstanceOpts& opts);

 private:
  app::Context& ctx_;
};

// The query of a datastore offer: "?" and the given items in their fixed order.
std::string ResizeDatastoresQuery(std::optional<uint32_t> flavorQuenlorID, const ResizeDatastoreQuery& q);

}  // namespace models
