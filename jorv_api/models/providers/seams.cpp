// Plugs the AWS clients and the provider operations into the seams that the cluster, resource
// group and instance code reach them through.
#include "models/providers/seams.hpp"

#include "models/clusters/cluster_delete.hpp"
#include "models/clusters/cluster_probe.hpp"
#include "models/instances/instance_ips.hpp"
#include "models/instances/instances.hpp"
#include "models/providers/aws_ctrl.hpp"
#include "models/clusters/aws_ips.hpp"
#include "models/providers/providers.hpp"
#include "models/providers/public_ips.hpp"

namespace models {

namespace {

// Builds one client for the region and provider and wraps it in two callbacks, so that the code
// using them needs no knowledge of ec2Ctrl.
base::Result<EC2IPs> ec2IPs(app::Context& ctx, const std::string& region, uint32_t providerID) {
  auto [c, err] = NewEC2Ctrl(ctx, region, providerID);
  if (err) return {{}, err};
  // The callbacks outlive this function, so the client moves to the heap and each callback holds a
  // share of it. It is destroyed with the last of them; capturing the local by reference would
  // leave them dangling.
  auto ec2 = std::make_shared<ec2Ctrl>(std::move(c));
  EC2IPs out;
  out.GetPublicIPs = [ec2](const std::string& id, const std::string& uuid, const std::string& leaveOut) {
    return ec2->GetPublicIPs(id, uuid, leaveOut);
  };
  out.IsPublicIP = [ec2](const std::string& ip) { return ec2->IsPublicIP(ip); };
  return {std::move(out), {}};
}

// Offers only the two private address lookups, with the client shared between the callbacks as in
// ec2IPs.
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
  // The client gives an optional ID, the seam a plain string: no interface found becomes an empty
  // string with no error, so the caller has to test for both. The return type is spelled out
  // because a lambda cannot deduce one from a braced list.
  out.GetNetworkInterfaceIDFromPrivateIP = [ec2](const std::string& ip) -> base::Result<std::string> {
    auto [id, e] = ec2->GetNetworkInterfaceIDFromPrivateIP(ip);
    return {id.value_or(""), e};
  };
  // Only the error is passed on; whatever value the client returns with it is dropped here.
  out.AssociatePublicIP = [ec2](const std::string& ip, const std::string& eni) {
    return ec2->AssociatePublicIP(ip, eni).err;
  };
  out.DisassociatePublicIP = [ec2](const std::string& ip) { return ec2->DisassociatePublicIP(ip).err; };
  return {std::move(out), {}};
}

// Reduces a result that has no value to its error, which is the form the hooks return.
utils::Error statusless(const base::Result<base::Empty>& r) { return r.err; }

}  // namespace

// Each accessor called here returns a reference to a stored slot, and the assignment replaces what
// the slot held. That is why a double put in later takes effect, and why a second call of this
// function would overwrite it.
void InstallProviderSeams() {
  EC2IPsFactory() = ec2IPs;
  InstanceEC2Source() = instanceEC2;
  InstanceIPsEC2Source() = instanceIPsEC2;
  ClusterTeardownHooks& t = TeardownHooks();
  // The controller is made anew for each call from that call's context, so the hook keeps no
  // context of its own between requests.
  t.deassignProvider = [](app::Context& ctx, uint32_t provider, uint32_t cluster) {
    return statusless(NewProviderCtrl(ctx).DeassignProviderFromCluster(provider, cluster));
  };
  t.deleteAWSCluster = deleteAWSCluster;
  ProbeProviderHooks& p = ProbeHooks();
  p.assign = [](app::Context& ctx, uint32_t provider, uint32_t cluster) {
    return statusless(NewProviderCtrl(ctx).AssignProviderToCluster(provider, cluster));
  };
  // The provider may be absent here and is handed on as it is; the result also goes back
  // unchanged, without statusless.
  p.deassignInconsistent = [](app::Context& ctx, std::optional<uint32_t> provider, uint32_t cluster) {
    return NewProviderCtrl(ctx).DeassignInconsistentProviderFromCluster(provider, cluster);
  };
}

}  // namespace models
