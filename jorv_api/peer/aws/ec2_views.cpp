/*
 * Makes an EC2 client from a stored provider and wraps it in one of three narrow views, whose
 * methods pass their calls on to that client. The public Open functions differ only in the view
 * type they give to one shared template. The bodies stand here because the header only
 * forward-declares the client class.
 */
#include "peer/aws/ec2_views.hpp"

#include "peer/aws/aws_ctrl.hpp"

namespace peer {

namespace {

// The client of the stored provider for the region, in the view.
template <class View>
base::Result<View> open(app::Context& ctx, const std::string& region, uint32_t providerID) {
  // On failure the view comes back without a client. Its methods use the pointer unchecked, so
  // callers must look at the error before calling any of them.
  auto [c, err] = NewEC2Ctrl(ctx, region, providerID);
  if (err) return {{}, err};
  return {View(std::make_shared<ec2Ctrl>(std::move(c))), {}};
}

}  // namespace

base::Result<EC2IPs> OpenEC2IPs(app::Context& ctx, const std::string& region, uint32_t providerID) {
  return open<EC2IPs>(ctx, region, providerID);
}

base::Result<std::vector<std::string>> EC2IPs::GetPublicIPs(const std::string& clusterID, const std::string& uuid,
                                                            const std::string& leaveOut) const {
  return ec2_->GetPublicIPs(clusterID, uuid, leaveOut);
}

base::Result<std::optional<std::string>> EC2IPs::IsPublicIP(const std::string& ip) const {
  return ec2_->IsPublicIP(ip);
}

base::Result<InstanceEC2> OpenInstanceEC2(app::Context& ctx, const std::string& region, uint32_t providerID) {
  return open<InstanceEC2>(ctx, region, providerID);
}

base::Result<std::string> InstanceEC2::GetPrivateIPFromMac(const std::string& mac) const {
  return ec2_->GetPrivateIPFromMac(mac);
}

base::Result<std::string> InstanceEC2::GetPrivateIPAssociation(const std::string& privateIP) const {
  return ec2_->GetPrivateIPAssociation(privateIP);
}

base::Result<InstanceIPsEC2> OpenInstanceIPsEC2(app::Context& ctx, const std::string& region, uint32_t providerID) {
  return open<InstanceIPsEC2>(ctx, region, providerID);
}

base::Result<std::string> InstanceIPsEC2::GetNetworkInterfaceIDFromPrivateIP(const std::string& privateIP) const {
  auto [id, err] = ec2_->GetNetworkInterfaceIDFromPrivateIP(privateIP);
  // A missing interface and a failed lookup both give "", and only the error tells them apart.
  return {id.value_or(""), err};
}

base::Error InstanceIPsEC2::AssociatePublicIP(const std::string& publicIP, const std::string& interfaceID) const {
  // Callers need only success or failure, so the result's value is dropped.
  return ec2_->AssociatePublicIP(publicIP, interfaceID).err;
}

base::Error InstanceIPsEC2::DisassociatePublicIP(const std::string& publicIP) const {
  return ec2_->DisassociatePublicIP(publicIP).err;
}

}  // namespace peer
