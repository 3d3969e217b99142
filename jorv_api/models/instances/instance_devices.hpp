// A VM's CD-ROM drive (an image of its cluster inserted, optionally to boot from, or ejected)
// and the PCI devices passed through to it. The controller answers with the VM's new record,
// which is written into the mirror at once and served.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "app/context.hpp"
#include "base/error.hpp"
#include "models/instances/instances.hpp"

namespace models {

struct AttachCDROMToInstanceOpts {
  uint32_t DatastoreID = 0;
  bool IsBootable = false;
  uint32_t ImageID = 0;
  template <class V>
  void Fields(V& v) {
    v("DatastoreID", DatastoreID, {.json = "datastore_id"});
    v("IsBootable", IsBootable, {.json = "is_bootable"});
    v("ImageID", ImageID, {.json = "image_id"});
  }
};

// Device row IDs in a request; absent "ids" is sent to the controller as null.
struct InstancePCIDeviceOpts {
  std::optional<std::vector<uint32_t>> IDs;
  template <class V>
  void Fields(V& v) {
    v("IDs", IDs, {.json = "ids"});
  }
};

class InstanceDevicesCtrl {
 public:
  explicit InstanceDevicesCtrl(app::Context& ctx) : ctx_(ctx) {}

  base::Result<Instance> AttachCDROMToInstance(uint32_t instanceID, std::optional<uint32_t> rgID,
                                               std::string_view role, const AttachCDROMToInstanceOpts& opts);
  base::Result<Instance> DetachCDROMFromInstance(uint32_t instanceID, std::optional<uint32_t> rgID,
                                                 std::string_view role);
  base::Result<Instance> AttachPCIDevicesToInstance(uint32_t instanceID, std::optional<uint32_t> rgID,
                                                    std::string_view role, const InstancePCIDeviceOpts& opts);
  base::Result<Instance> DetachPCIDevicesFromInstance(uint32_t instanceID, std::optional<uint32_t> rgID,
                                                      std::string_view role, const InstancePCIDeviceOpts& opts);

 private:
  base::Result<Instance> changePCI(bool attach, uint32_t instanceID, std::optional<uint32_t> rgID,
                                   std::string_view role, const InstancePCIDeviceOpts& opts);
  app::Context& ctx_;
};

}  // namespace models
