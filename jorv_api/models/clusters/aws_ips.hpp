// The EC2 lookups that a cluster and its resource groups need (the elastic IPs of the cluster on
// AWS), behind a replaceable function: the provider subsystem plugs the AWS client in at start,
// and tests can put a double in its place.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "base/error.hpp"

namespace models {

struct EC2IPs {
  // (cluster ID in decimal, server UUID, address to leave out) -> the public IPs of the tagged
  // elastic addresses, in AWS's order.
  std::function<base::Result<std::vector<std::string>>(const std::string&, const std::string&, const std::string&)>
      GetPublicIPs;
  // (address) -> the address when it is free (has no association), nullopt when it is taken.
  std::function<base::Result<std::optional<std::string>>(const std::string&)> IsPublicIP;
};

// (region, execution provider ID) -> an EC2 client, or an error.
using EC2Factory = std::function<base::Result<EC2IPs>(app::Context&, const std::string&, uint32_t)>;

// The factory in use; by default it fails (no AWS client is built in).
inline EC2Factory& EC2IPsFactory() {
  static EC2Factory f = [](app::Context&, const std::string&, uint32_t) -> base::Result<EC2IPs> {
    return {{}, base::Error("no AWS client is available")};
  };
  return f;
}

}  // namespace models
