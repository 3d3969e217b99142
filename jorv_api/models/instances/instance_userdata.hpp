// A VM's cloud-init data (read from the mirror, replaced through the controller) and its
// network interfaces (added on a network of its cluster, or removed). The changes run under
// the cluster's instance lock, so they never interleave with the instance pull.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/context.hpp"
#include "base/error.hpp"
#include "models/instances/instances.hpp"

namespace models {

class InstanceUserDataCtrl {
 public:
  explicit InstanceUserDataCtrl(app::Context& ctx) : ctx_(ctx) {}

  base::Result<CloudInitOpts> GetInstanceUserData(uint32_t instanceID, std::optional<uint32_t> rgID,
                                                  std::string_view role);
  base::Result<base::Empty> EditInstanceUserData(uint32_t instanceID, std::optional<uint32_t> rgID,
                                                 std::string_view role, const CloudInitOpts& data);
  base::Result<InstanceInterface> AddInstanceInterface(uint32_t instanceID, std::optional<uint32_t> rgID,
                                                       std::string_view role, uint32_t networkID);
  base::Result<base::Empty> RemoveInstanceInterface(uint32_t instanceID, std::optional<uint32_t> rgID,
                                                    std::string_view role, uint32_t interfaceID);

 private:
  app::Context& ctx_;
};

}  // namespace models
