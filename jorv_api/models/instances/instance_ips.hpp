// Public addresses of instances on clusters built on AWS: an elastic IP of the cluster's AWS
// account is associated with the network interface holding a VM's private address, or taken
// off again, directly in the account (not through the controller), and the result is recorded
// on the stored instance interface.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/context.hpp"
#include "base/error.hpp"

namespace models {


// Whether the text is a dotted-quad IPv4 address (the only form an EC2 filter is given).
bool IsIPv4(std::string_view text);

class InstanceIPsCtrl {
 public:
  explicit InstanceIPsCtrl(app::Context& ctx) : ctx_(ctx) {}

  base::Result<base::Empty> AssociatePublicIP(uint32_t instanceID, std::string_view role, const std::string& privateIP,
                                              const std::string& publicIP);
  base::Result<base::Empty> DisassociatePublicIP(uint32_t instanceID, std::string_view role,
                                                 const std::string& publicIP);
  base::Result<base::Empty> AssociateResourceGroupsPublicIP(uint32_t rgID, std::string_view role,
                                                            const std::string& privateIP, const std::string& publicIP);
  base::Result<base::Empty> DisassociateResourceGroupsPublicIP(uint32_t rgID, std::string_view role,
                                                               const std::string& publicIP);

 private:
  // instanceID: the named instance (instance routes) or none (every instance of the group).
  base::Result<base::Empty> associate(uint32_t rgID, std::optional<uint32_t> instanceID, std::string_view role,
                                      const std::string& privateIP, const std::string& publicIP);
  base::Result<base::Empty> disassociate(uint32_t rgID, std::optional<uint32_t> instanceID, std::string_view role,
                                         const std::string& publicIP);
  app::Context& ctx_;
};

}  // namespace models
