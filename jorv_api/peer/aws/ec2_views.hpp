// Narrow views of the EC2 client for the subsystems that need only a few calls of an AWS
// cluster's addresses: the cluster and its resource groups (its elastic IPs), the instance pull
// (private and public addresses of a VM) and the instances' elastic-IP routes. Each Open...
// opens the stored execution provider (its secret through OpenStoredSecret) and makes the
// client for the region; its error is the one the opening met.
//
//   auto [ec2, err] = peer::OpenEC2IPs(ctx, cluster.Region, *cluster.ExecutionProviderID);
//   if (!err) auto [ips, lerr] = ec2.GetPublicIPs(std::to_string(cluster.ID), uuid, "");
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "base/error.hpp"

namespace peer {

class ec2Ctrl;

// What every view holds: the client of one provider in one region, shared by its copies.
class EC2View {
 public:
  EC2View() = default;
  explicit EC2View(std::shared_ptr<ec2Ctrl> ec2) : ec2_(std::move(ec2)) {}

 protected:
  std::shared_ptr<ec2Ctrl> ec2_;
};

class EC2IPs : public EC2View {
 public:
  using EC2View::EC2View;
  // (cluster ID in decimal, server UUID, address to leave out) -> the public IPs of the tagged
  // elastic addresses, in AWS's order.
  base::Result<std::vector<std::string>> GetPublicIPs(const std::string& clusterID, const std::string& uuid,
                                                      const std::string& leaveOut) const;
  // (address) -> the address when it is free (has no association), nullopt when it is taken.
  base::Result<std::optional<std::string>> IsPublicIP(const std::string& ip) const;
};
base::Result<EC2IPs> OpenEC2IPs(app::Context& ctx, const std::string& region, uint32_t providerID);

class InstanceEC2 : public EC2View {
 public:
  using EC2View::EC2View;
  // The private address of the interface with that MAC; empty when none has it.
  base::Result<std::string> GetPrivateIPFromMac(const std::string& mac) const;
  // The public address associated with that private address; empty when none.
  base::Result<std::string> GetPrivateIPAssociation(const std::string& privateIP) const;
};
base::Result<InstanceEC2> OpenInstanceEC2(app::Context& ctx, const std::string& region, uint32_t providerID);

class InstanceIPsEC2 : public EC2View {
 public:
  using EC2View::EC2View;
  // The ID of the network interface that holds the private address; "" when there is none.
  base::Result<std::string> GetNetworkInterfaceIDFromPrivateIP(const std::string& privateIP) const;
  // Associates the elastic IP with the network interface.
  base::Error AssociatePublicIP(const std::string& publicIP, const std::string& interfaceID) const;
  // Takes the elastic IP off whatever holds it; an address without an association is done.
  base::Error DisassociatePublicIP(const std::string& publicIP) const;
};
base::Result<InstanceIPsEC2> OpenInstanceIPsEC2(app::Context& ctx, const std::string& region, uint32_t providerID);

}  // namespace peer
