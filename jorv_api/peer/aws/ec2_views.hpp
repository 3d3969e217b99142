// Narrow views of the EC2 client for the subsystems that need only a few calls of an AWS
// cluster's addresses: the cluster and its resource groups (its elastic IPs), the instance pull
// (private and public addresses of a VM) and the instances' elastic-IP routes. Each maker opens
// the stored execution provider and makes the client; the makers are replaceable so that tests
// can put a double in their place.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "base/error.hpp"

namespace peer {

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
EC2Factory& EC2IPsFactory();

struct InstanceEC2 {
  // The private address of the interface with that MAC.
  std::function<base::Result<std::string>(const std::string& mac)> GetPrivateIPFromMac;
  // The public address associated with that private address; empty when none.
  std::function<base::Result<std::string>(const std::string& privateIP)> GetPrivateIPAssociation;
};
using InstanceEC2Factory = std::function<base::Result<InstanceEC2>(app::Context&, const std::string&, uint32_t)>;
InstanceEC2Factory& InstanceEC2Source();

struct InstanceIPsEC2 {
  // The ID of the network interface that holds the private address; "" when there is none.
  std::function<base::Result<std::string>(const std::string& privateIP)> GetNetworkInterfaceIDFromPrivateIP;
  // Associates the elastic IP with the network interface.
  std::function<base::Error(const std::string& publicIP, const std::string& interfaceID)> AssociatePublicIP;
  // Takes the elastic IP off whatever holds it; an address without an association is done.
  std::function<base::Error(const std::string& publicIP)> DisassociatePublicIP;
};
using InstanceIPsEC2Factory = std::function<base::Result<InstanceIPsEC2>(app::Context&, const std::string&, uint32_t)>;
InstanceIPsEC2Factory& InstanceIPsEC2Source();

}  // namespace peer
