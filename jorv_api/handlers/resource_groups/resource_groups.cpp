// The resource group routes: groups as a whole and per cluster, their creation, change and
// deletion, the public IPs of a group's cluster, and the reads and changes of a group's members.
#include "handlers/handler.hpp"
#include "models/resource_groups/resource_groups.hpp"
#include "app/http_helpers.hpp"

namespace handlers {

namespace {

using models::ResourceGroupCtrl;
using Member = ResourceGroupCtrl::Member;

// The two path IDs of a member route, the first read and checked first.
struct TwoIDs {
  // The IDs may be used only when err is empty; on failure both are 0, even if the first one
  // parsed.
  uint32_t first = 0, second = 0;
  base::Error err;
};
// Stops at the first bad ID, so the second is neither read nor reported. If both "rg_id" and
// "net_id" are bad in GetResourceGroupNetwork, the caller gets 10108127 and not 10108128.
TwoIDs ReadTwo(app::Context& ctx, const web::Request& r, const char* a, int64_t ca, const char* ma, const char* b,
               int64_t cb, const char* mb) {
  auto x = PathID(ctx, r, a, ca, ma);
  if (!x.ok()) return {0, 0, x.err};
  auto y = PathID(ctx, r, b, cb, mb);
  if (!y.ok()) return {0, 0, y.err};
  return {x.value, y.value, {}};
}

constexpr const char* kBadRG = "Provided Resource Group ID is invalid.";
// A second wording of the same refusal, used by the change, the deletion and the PCI device list.
// Clients see these texts, so merging the two would alter some answers.
constexpr const char* kBadRGAlt = "Invalid Resource Group ID provided.";

// Shared by the eight add and remove routes of networks, PCI devices, cores and datastores. Each
// supplies the member kind, the direction, the name of its path variable and its two codes; the
// group is always read from "rg_id".
Answer ChangeMember(app::Context& ctx, const web::Request& r, Member kind, bool add, const char* second,
                    int64_t rgCode, int64_t memberCode, const char* memberMsg) {
  auto ids = ReadTwo(ctx, r, "rg_id", rgCode, kBadRG, second, memberCode, memberMsg);
  if (ids.err) return FailQuietly(ids.err);
  // The group goes first and the member second, the order in which ReadTwo read them. Swapped
  // uint32_t values would compile without complaint.
  return Reply(ctx, ResourceGroupCtrl(ctx).ChangeMember(kind, add, ids.first, ids.second), 204);
}

}  // namespace

// The role is found and logged before the cluster ID is parsed, so the log line appears even when
// the ID is then refused.
Answer GetResourceGroupsFromCluster(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx);
  if (!role.ok()) return FailQuietly(role.err);
  ctx.Log().Info("user has role:", role.value);
  auto id = PathID(ctx, r, "id", 10108110, "Provided Cluster ID is invalid.");
  if (!id.ok()) return FailQuietly(id.err);
  return Reply(ctx, ResourceGroupCtrl(ctx).GetResourceGroupsFromCluster(id.value, role.value), 200);
}

// The path is checked before the body, so a request wrong in both gets 10108109 and not 10108112.
// The network and DHCP subnet creations check the other way round.
Answer CreateResourceGroupToCluster(app::Context& ctx, const web::Request& r) {
  auto id = PathID(ctx, r, "id", 10108109, "Provided Cluster ID is invalid.");
  if (!id.ok()) return FailQuietly(id.err);
  auto body = DecodeBody<models::ResourceGroupOpts>(ctx, r, 400, 10108112);
  if (!body.ok()) return FailQuietly(body.err);
  return Reply(ctx, ResourceGroupCtrl(ctx).CreateResourceGroup(id.value, body.value), 200);
}

Answer GetResourceGroupFromCluster(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx);
  if (!role.ok()) return FailQuietly(role.err);
  ctx.Log().Info("user has role:", role.value);
  // Not validated: a bad value is taken as 0, which no row has.
  uint32_t id = app::GetUintParam(r, "id").value;
  uint32_t rg = app::GetUintParam(r, "rg").value;
  // Logs the numbers after parsing, so a value that could not be read shows up here as 0.
  ctx.Log().Info("id is:", id);
  ctx.Log().Info("rg is:", rg);
  return Reply(ctx, ResourceGroupCtrl(ctx).GetResourceGroupFromCluster(id, rg, role.value), 200);
}

// The role is the only input: the request is left unnamed because neither its path nor its query
// is read.
Answer GetResourceGroups(app::Context& ctx, const web::Request&) {
  auto role = CallerRole(ctx);
  if (!role.ok()) return FailQuietly(role.err);
  ctx.Log().Info("user has role:", role.value);
  return Reply(ctx, ResourceGroupCtrl(ctx).GetResourceGroups(role.value), 200);
}

Answer GetResourceGroup(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx);
  if (!role.ok()) return FailQuietly(role.err);
  ctx.Log().Info("user has role:", role.value);
  // The path variable is "rg" here, while the change and deletion routes use "rg_id". The name
  // must match the route's pattern, or the ID would not be found.
  auto id = PathID(ctx, r, "rg", 10108107, kBadRG);
  if (!id.ok()) return FailQuietly(id.err);
  return Reply(ctx, ResourceGroupCtrl(ctx).GetResourceGroup(id.value, role.value), 200);
}

// The group ID is checked before the body, as in the creation, and the same ResourceGroupOpts type
// is decoded. Success answers 200.
Answer EditResourceGroup(app::Context& ctx, const web::Request& r) {
  auto id = PathID(ctx, r, "rg_id", 10108115, kBadRGAlt);
  if (!id.ok()) return FailQuietly(id.err);
  auto body = DecodeBody<models::ResourceGroupOpts>(ctx, r, 400, 10108116);
  if (!body.ok()) return FailQuietly(body.err);
  return Reply(ctx, ResourceGroupCtrl(ctx).EditResourceGroup(id.value, body.value), 200);
}

Answer DeleteResourceGroup(app::Context& ctx, const web::Request& r) {
  auto id = PathID(ctx, r, "rg_id", 10108120, kBadRGAlt);
  if (!id.ok()) return FailQuietly(id.err);
  return Reply(ctx, ResourceGroupCtrl(ctx).DeleteResourceGroup(id.value), 204);
}

Answer GetClusterPublicIPs(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx);
  if (!role.ok()) return FailQuietly(role.err);
  // The path names a resource group, not a cluster, and the group's ID is what GetPublicIPs
  // receives.
  auto id = PathID(ctx, r, "rg", 10100137, kBadRG);
  if (!id.ok()) return FailQuietly(id.err);
  const std::string q = r.Query("available_ips");
  // The same six spellings as truthy in the recipe run routes, which sits in that file's unnamed
  // namespace and cannot be called from here. Any other text, such as "yes", means no filter and
  // is not refused.
  const bool onlyFree = q == "1" || q == "t" || q == "T" || q == "TRUE" || q == "true" || q == "True";
  return Reply(ctx, ResourceGroupCtrl(ctx).GetPublicIPs(id.value, onlyFree, role.value), 200);
}

// Like the other member lists, this takes the role first, then the group ID, and passes both on,
// so the controller knows who is asking.
Answer GetResourceGroupNetworks(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx);
  if (!role.ok()) return FailQuietly(role.err);
  auto id = PathID(ctx, r, "rg_id", 10108124, kBadRG);
  if (!id.ok()) return FailQuietly(id.err);
  return Reply(ctx, ResourceGroupCtrl(ctx).GetNetworks(id.value, role.value), 200);
}

// The single-member reads pair a role lookup with ReadTwo: role, group, member. They do not go
// through ChangeMember, which neither looks up a role nor passes one on.
Answer GetResourceGroupNetwork(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx);
  if (!role.ok()) return FailQuietly(role.err);
  auto ids = ReadTwo(ctx, r, "rg_id", 10108127, kBadRG, "net_id", 10108128, "Invalid Network ID provided.");
  if (ids.err) return FailQuietly(ids.err);
  return Reply(ctx, ResourceGroupCtrl(ctx).GetNetwork(ids.first, ids.second, role.value), 200);
}

Answer AddResourceGroupNetwork(app::Context& ctx, const web::Request& r) {
  return ChangeMember(ctx, r, Member::Network, true, "net_id", 10108136, 10108137, "Invalid Network ID provided.");
}

// Differs from the add route in the false flag and the two codes; the variable name and message
// are the same.
Answer RemoveResourceGroupNetwork(app::Context& ctx, const web::Request& r) {
  return ChangeMember(ctx, r, Member::Network, false, "net_id", 10108142, 10108143, "Invalid Network ID provided.");
}

Answer GetResourceGroupPCIDevs(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx);
  if (!role.ok()) return FailQuietly(role.err);
  auto id = PathID(ctx, r, "rg_id", 10108148, kBadRGAlt);
  if (!id.ok()) return FailQuietly(id.err);
  const std::string state = r.Query("state");
  // Checked after the role and the ID, so this refusal is seen only when both are good. An empty
  // state passes and means that no state was asked for; other text must match exactly, so
  // "Attached" is refused.
  if (!state.empty() && state != "attached" && state != "detached") {
    ctx.Log().Error("URL query is not acceptable. Expected 'attached' or 'detached'. We got ", state);
    return FailQuietly(errors::Refuse(400, 10108208, "Invalid Request data provided."));
  }
  // The role goes before the state here, while GetRGPLTDevs takes them the other way round.
  return Reply(ctx, ResourceGroupCtrl(ctx).GetRGPCIDevs(id.value, role.value, state), 200);
}

Answer GetResourceGroupPCIDev(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx);
  if (!role.ok()) return FailQuietly(role.err);
  auto ids = ReadTwo(ctx, r, "rg_id", 10108151, kBadRG, "dev_id", 10108152, "Invalid PCI device ID provided.");
  if (ids.err) return FailQuietly(ids.err);
  return Reply(ctx, ResourceGroupCtrl(ctx).GetRGPCIDev(ids.first, ids.second, role.value), 200);
}

// "dev_id" must be the variable's name in the route's pattern, since ChangeMember looks the member
// up by it. A bad group ID gives 10108156, a bad device ID 10108157.
Answer AddResourceGroupPCIDev(app::Context& ctx, const web::Request& r) {
  return ChangeMember(ctx, r, Member::PCIDev, true, "dev_id", 10108156, 10108157, "Invalid PCI device ID provided.");
}

Answer RemoveResourceGroupPCIDev(app::Context& ctx, const web::Request& r) {
  return ChangeMember(ctx, r, Member::PCIDev, false, "dev_id", 10108158, 10108159, "Invalid PCI device ID provided.");
}

Answer GetResourceGroupCores(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx);
  if (!role.ok()) return FailQuietly(role.err);
  auto id = PathID(ctx, r, "rg_id", 10108168, kBadRG);
  if (!id.ok()) return FailQuietly(id.err);
  return Reply(ctx, ResourceGroupCtrl(ctx).GetRGCores(id.value, role.value), 200);
}

// If both IDs are bad, only the group's code 10108169 is reported.
Answer GetResourceGroupCore(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx);
  if (!role.ok()) return FailQuietly(role.err);
  auto ids = ReadTwo(ctx, r, "rg_id", 10108169, kBadRG, "core_id", 10108170, "Invalid Core ID provided.");
  if (ids.err) return FailQuietly(ids.err);
  return Reply(ctx, ResourceGroupCtrl(ctx).GetRGCore(ids.first, ids.second, role.value), 200);
}

// Success answers 204 with no core in the reply, as with the other member changes.
Answer AddResourceGroupCore(app::Context& ctx, const web::Request& r) {
  return ChangeMember(ctx, r, Member::Core, true, "core_id", 10108176, 10108177, "Invalid Core ID provided.");
}

Answer RemoveResourceGroupCore(app::Context& ctx, const web::Request& r) {
  return ChangeMember(ctx, r, Member::Core, false, "core_id", 10108178, 10108179, "Invalid Core ID provided.");
}

Answer GetResourceGroupDatastores(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx);
  if (!role.ok()) return FailQuietly(role.err);
  auto id = PathID(ctx, r, "rg_id", 10108188, kBadRG);
  if (!id.ok()) return FailQuietly(id.err);
  return Reply(ctx, ResourceGroupCtrl(ctx).GetRGDatastores(id.value, role.value), 200);
}

// Both IDs go to the controller together with the role, so the datastore is asked for as a member
// of this group and not by its own ID alone.
Answer GetResourceGroupDatastore(app::Context& ctx, const web::Request& r) {
  auto role = CallerRole(ctx);
  if (!role.ok()) return FailQuietly(role.err);
  auto ids = ReadTwo(ctx, r, "rg_id", 10108189, kBadRG, "ds_id", 10108190, "Invalid Datastore ID provided.");
  if (ids.err) return FailQuietly(ids.err);
  return Reply(ctx, ResourceGroupCtrl(ctx).GetRGDatastore(ids.first, ids.second, role.value), 200);
}

Answer AddResourceGroupDatastore(app::Context& ctx, const web::Request& r) {
  return ChangeMember(ctx, r, Member::Datastore, true, "ds_id", 10108191, 10108192, "Invalid Datastore ID provided.");
}

// The first code belongs to the group and the second to the datastore. Both are plain int64_t
// arguments, so swapping them would compile and mislabel the errors.
Answer RemoveResourceGroupDatastore(app::Context& ctx, const web::Request& r) {
  return ChangeMember(ctx, r, Member::Datastore, false, "ds_id", 10108193, 10108194,
                      "Invalid Datastore ID provided.");
}

}  // namespace handlers
