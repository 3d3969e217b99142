/*
 * Associates a public address with the AWS network interface behind an instance's stored
 * interface, or takes it off, and then writes the outcome to that stored row. The public methods
 * of the controller differ only in scope: the instance ones first read the instance to learn its
 * group and search that instance alone, the group ones search every instance of the group. Both
 * kinds end in associate or disassociate, which check group, role and cluster, find the stored
 * interface, open EC2, change AWS and record, in that order. A refusal by the checks therefore
 * comes before any change at AWS, and the row is written only once AWS has agreed.
 */
#include "models/instances/instance_ips.hpp"

#include <arpa/inet.h>

#include <functional>
#include <vector>

#include "db/clusters/cluster.hpp"
#include "db/instances/instance.hpp"
#include "db/instances/instance_interface.hpp"
#include "db/resource_groups/resource_group.hpp"
#include "errors/errors.hpp"
#include "models/accounts/permissions.hpp"
#include "peer/aws/ec2_views.hpp"

namespace models {

namespace {


// The refusals the two operations have beyond their fixed codes.
constexpr int64_t kNoExecutionProvider = 10109410;
constexpr int64_t kPrivateIPNotHeld = 10109411;
constexpr int64_t kPublicIPNotHeld = 10109412;
// Unlike the other refusals, this one is sent when AWS has already changed and only the stored row
// lags behind.
constexpr int64_t kSaveFailed = 10109413;

// The interfaces of the group's instances (or of the one named instance) among which the
// address is looked for.
base::Result<std::vector<db::InstanceInterface>> CandidateInterfaces(db::Handle& h, uint32_t rgID,
                                                                     std::optional<uint32_t> instanceID) {
  std::vector<uint32_t> instances;
  if (instanceID) {
    // The named instance is not checked against rgID here; the callers take both IDs from the same
    // instance row.
    instances.push_back(*instanceID);
  } else {
    auto [rows, err] = db::GetInstancesByResourceGroup(h, rgID);
    // Only a failed read ends the search. An error of another kind is passed over and the rows
    // that came with it are used.
    if (err && db::ReadFailed(err)) return {{}, err};
    for (const auto& r : rows) instances.push_back(r.ID);
  }
  std::vector<db::InstanceInterface> out;
  for (uint32_t id : instances) {
    auto [ifaces, err] = db::GetInstanceInterfacesByInstance(h, id);
    // One failed read drops what was gathered so far, so the result covers all the instances or
    // none.
    if (err && db::ReadFailed(err)) return {{}, err};
    out.insert(out.end(), ifaces.begin(), ifaces.end());
  }
  return {std::move(out), {}};
}

// The group, the caller's right on it, its cluster (with the status check when asked) and
// its execution provider: what both operations check before they look for the address.
struct GroupCodes {
  // These two codes differ by operation: associate passes 10109151 and 10109147, disassociate
  // 10109154 and 10109155. The later refusals of LoadGroupCluster use the same code for both.
  int64_t groupMissing, clusterMissing;
  bool requireEnabled;
};
base::Result<db::Cluster> LoadGroupCluster(app::Context& ctx, uint32_t rgID, std::string_view role,
                                           const GroupCodes& codes) {
  auto& h = ctx.DB();
  auto [rg, err] = db::GetResourceGroup(h, rgID);
  if (err) {
    ctx.Log().Error(err);
    return {{}, errors::Refuse(404, codes.groupMissing, "Resource Group not found.")};
  }
  // The role is tested before the cluster is read, so a caller without access gets this 403
  // whatever state the cluster is in.
  if (!HasPermissionAtRG(std::string(role), rg.ID)) {
    ctx.Log().Error("User with Role:", role, "does not have access on the RG ", rg.ID);
    return {{}, errors::Refuse(403, 10100002, "You are not allowed to access the Resource Group and its resources.")};
  }
  auto [cl, cerr] = db::GetCluster(h, rg.ClusterID);
  if (cerr) {
    ctx.Log().Error(cerr);
    return {{}, errors::Refuse(404, codes.clusterMissing, "Cluster not found.")};
  }
  if (codes.requireEnabled && cl.State() != db::ClusterStatus::Enabled) {
    ctx.Log().Error("Cluster is not connected.");
    return {{}, errors::Refuse(500, 10109227, "Cluster is not connected.")};
  }
  // Both callers dereference ExecutionProviderID without a test of their own, so this refusal has
  // to stay ahead of them.
  if (!cl.ExecutionProviderID) {
    ctx.Log().Error("Cluster ", cl.ID, " has no execution provider.");
    return {{}, errors::Refuse(422, kNoExecutionProvider, "Cluster has no execution provider.")};
  }
  return {std::move(cl), {}};
}

// The stored interface of the group's instances (or of the named instance) for which `held`
// is true.
base::Result<db::InstanceInterface> FindInterface(app::Context& ctx, uint32_t rgID, std::optional<uint32_t> instanceID,
                                                  const std::function<bool(const db::InstanceInterface&)>& held,
                                                  int64_t code, const char* message) {
  auto [ifaces, err] = CandidateInterfaces(ctx.DB(), rgID, instanceID);
  if (err) ctx.Log().Error(err);
  // The first match in read order wins. It is returned as a copy, which Record later changes and
  // saves.
  for (const auto& i : ifaces)
    if (held(i)) return {i, {}};
  ctx.Log().Error("No interface of resource group ", rgID, " holds the address");
  return {{}, errors::Refuse(404, code, message)};
}

// Records the outcome on the interface: only these two columns, so that a pull rewriting the
// row meanwhile keeps its own fields. A failed write after the change at AWS is reported.
base::Result<base::Empty> Record(app::Context& ctx, db::InstanceInterface& iface, const std::string& publicIP,
                                 const char* failure) {
  iface.AssociatedIP = publicIP;
  iface.CanBeAssociated = publicIP.empty();
  // A field set above has to be named in this list too, or its new value stays in memory.
  if (auto serr = db::updateFields(ctx.DB(), iface, "instance interface", {"AssociatedIP", "CanBeAssociated"})) {
    ctx.Log().Error(serr);
    return {{}, errors::Refuse(500, kSaveFailed, failure)};
  }
  return {{}, {}};
}

}  // namespace


bool IsIPv4(std::string_view text) {
  if (text.empty() || text.size() > 15) return false;
  // A string_view need not end in a NUL, which inet_pton requires; the copy supplies it.
  std::string s(text);
  in_addr out{};
  // inet_pton accepts exactly the dotted-quad form: four decimal parts, no leading signs.
  return inet_pton(AF_INET, s.c_str(), &out) == 1;
}

base::Result<base::Empty> InstanceIPsCtrl::associate(uint32_t rgID, std::optional<uint32_t> instanceID,
                                                     std::string_view role, const std::string& privateIP,
                                                     const std::string& publicIP) {
  auto [cl, err] = LoadGroupCluster(ctx_, rgID, role, {10109151, 10109147, true});
  if (err) return {{}, err};
  // Addresses are compared as text, so the private address must be spelt as it is stored.
  auto [iface, ierr] = FindInterface(
      ctx_, rgID, instanceID, [&](const db::InstanceInterface& i) { return i.IP == privateIP; }, kPrivateIPNotHeld,
      "Instance's Network Interface not found.");
  if (ierr) return {{}, ierr};
  auto [ec2, eerr] = peer::OpenInstanceIPsEC2(ctx_, cl.Region, *cl.ExecutionProviderID);
  if (eerr) {
    ctx_.Log().Error(eerr);
    return {{}, errors::Refuse(500, 10109148, "Cannot get AWS EC2 service.")};
  }
  // The stored row does not supply the AWS interface ID, so AWS is asked for it by private
  // address.
  auto [eni, nerr] = ec2.GetNetworkInterfaceIDFromPrivateIP(privateIP);
  // An empty ID without an error means AWS answered but knows no interface at that address. It is
  // refused like a failed call, since there is nothing to associate with.
  if (nerr || eni.empty()) {
    if (nerr) ctx_.Log().Error(nerr);
    return {{}, errors::Refuse(500, 10109149, "Failed to get Instance's Network Interface ID from Private IP.")};
  }
  if (auto aerr = ec2.AssociatePublicIP(publicIP, eni)) {
    ctx_.Log().Error(aerr);
    return {{}, errors::Refuse(500, 10109150, "Failed to associate Instance's IPs.")};
  }
  // From here the association stands at AWS; a failed write is reported but the association is not
  // undone.
  return Record(ctx_, iface, publicIP, "The public IP was associated but could not be recorded.");
}

base::Result<base::Empty> InstanceIPsCtrl::disassociate(uint32_t rgID, std::optional<uint32_t> instanceID,
                                                        std::string_view role, const std::string& publicIP) {
  // The cluster's status plays no part here: an address can be freed on a cluster that is down.
  auto [cl, err] = LoadGroupCluster(ctx_, rgID, role, {10109154, 10109155, false});
  if (err) return {{}, err};
  // The stored rows decide: an address that none of them records gets a 404 before AWS is asked.
  // Free interfaces store "" as AssociatedIP, so without the empty test an empty publicIP would
  // match the first free one.
  auto [iface, ierr] = FindInterface(
      ctx_, rgID, instanceID,
      [&](const db::InstanceInterface& i) { return !publicIP.empty() && i.AssociatedIP == publicIP; },
      kPublicIPNotHeld, "Public IP not found on the Instance's Network Interfaces.");
  if (ierr) return {{}, ierr};
  auto [ec2, eerr] = peer::OpenInstanceIPsEC2(ctx_, cl.Region, *cl.ExecutionProviderID);
  if (eerr) {
    ctx_.Log().Error(eerr);
    return {{}, errors::Refuse(500, 10109156, "Cannot get AWS EC2 service.")};
  }
  // AWS finds the association from the public address alone, so no interface ID is looked up as in
  // associate.
  if (auto derr = ec2.DisassociatePublicIP(publicIP)) {
    ctx_.Log().Error(derr);
    return {{}, errors::Refuse(500, 10109157, "Failed to disassociate Instance's IPs.")};
  }
  // The empty address marks the row as free to be associated again.
  return Record(ctx_, iface, "", "The public IP was disassociated but could not be recorded.");
}

base::Result<base::Empty> InstanceIPsCtrl::AssociatePublicIP(uint32_t instanceID, std::string_view role,
                                                             const std::string& privateIP, const std::string& publicIP) {
  auto [inst, err] = db::GetInstanceByID(ctx_.DB(), instanceID);
  if (err) {
    ctx_.Log().Error(err);
    return {{}, errors::Refuse(404, 10109200, "Instance not found.")};
  }
  // The group comes from the instance's own row, so the role is checked on the group the instance
  // belongs to.
  return associate(inst.ResourceGroupID, inst.ID, role, privateIP, publicIP);
}

base::Result<base::Empty> InstanceIPsCtrl::DisassociatePublicIP(uint32_t instanceID, std::string_view role,
                                                                const std::string& publicIP) {
  auto [inst, err] = db::GetInstanceByID(ctx_.DB(), instanceID);
  if (err) {
    ctx_.Log().Error(err);
    return {{}, errors::Refuse(404, 10109201, "Instance not found.")};
  }
  return disassociate(inst.ResourceGroupID, inst.ID, role, publicIP);
}

base::Result<base::Empty> InstanceIPsCtrl::AssociateResourceGroupsPublicIP(uint32_t rgID, std::string_view role,
                                                                           const std::string& privateIP,
                                                                           const std::string& publicIP) {
  // Without a named instance, the private address may be on any instance of the group.
  return associate(rgID, std::nullopt, role, privateIP, publicIP);
}

base::Result<base::Empty> InstanceIPsCtrl::DisassociateResourceGroupsPublicIP(uint32_t rgID, std::string_view role,
                                                                              const std::string& publicIP) {
  return disassociate(rgID, std::nullopt, role, publicIP);
}

}  // namespace models
