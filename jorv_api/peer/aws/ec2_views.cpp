#include "peer/aws/ec2_views.hpp"

#include <memory>

#include "peer/aws/aws_ctrl.hpp"

namespace peer {

namespace {

base::Result<EC2IPs> ec2IPs(app::Context& ctx, const std::string& region, uint32_t providerID) {
  auto [c, err] = NewEC2Ctrl(ctx, region, providerID);
  if (err) return {{}, err};
  auto ec2 = std::make_shared<ec2Ctrl>(std::move(c));
  EC2IPs out;
  out.GetPublicIPs = [ec2](const std::string& id, const std::string& uuid, const std::string& leaveOut) {
    return ec2->GetPublicIPs(id, uuid, leaveOut);
  };
  out.IsPublicIP = [ec2](const std::string& ip) { return ec2->IsPublicIP(ip); };
  return {std::move(out), {}};
}

base::Result<InstanceEC2> instanceEC2(app::Context& ctx, const std::string& region, uint32_t providerID) {
  auto [c, err] = NewEC2Ctrl(ctx, region, providerID);
  if (err) return {{}, err};
  auto ec2 = std::make_shared<ec2Ctrl>(std::move(c));
  InstanceEC2 out;
  out.GetPrivateIPFromMac = [ec2](const std::string& mac) { return ec2->GetPrivateIPFromMac(mac); };
  out.GetPrivateIPAssociation = [ec2](const std::string& ip) { return ec2->GetPrivateIPAssociation(ip); };
  return {std::move(out), {}};
}

base::Result<InstanceIPsEC2> instanceIPsEC2(app::Context& ctx, const std::string& region, uint32_t providerID) {
  auto [c, err] = NewEC2Ctrl(ctx, region, providerID);
  if (err) return {{}, err};
  auto ec2 = std::make_shared<ec2Ctrl>(std::move(c));
  InstanceIPsEC2 out;
  out.GetNetworkInterfaceIDFromPrivateIP = [ec2](const std::string& ip) -> base::Result<std::string> {
    auto [id, e] = ec2->GetNetworkInterfaceIDFromPrivateIP(ip);
    return {id.value_or(""), e};
  };
  out.AssociatePublicIP = [ec2](const std::string& ip, const std::string& eni) {
    return ec2->AssociatePublicIP(ip, eni).err;
  };
  out.DisassociatePublicIP = [ec2](const std::string& ip) { return ec2->DisassociatePublicIP(ip).err; };
  return {std::move(out), {}};
}

}  // namespace

EC2Factory& EC2IPsFactory() {
  static EC2Factory f = ec2IPs;
  return f;
}

InstanceEC2Factory& InstanceEC2Source() {
  static InstanceEC2Factory f = instanceEC2;
  return f;
}

InstanceIPsEC2Factory& InstanceIPsEC2Source() {
  static InstanceIPsEC2Factory f = instanceIPsEC2;
  return f;
}

}  // namespace peer
