/*
 * Mirrors the networks of a cluster's controller in the database and serves them as JSON. One
 * network is spread over its own row, its path maps, a subnet, its virtual interfaces and its
 * links to resource groups, so serving gathers these and removal has to clear them. Additions,
 * edits and the pull all store the controller's record through UpdateNetworkToDB, which keeps the
 * three alike. The routes that change a network hold the cluster's lock from before the controller
 * call until the rows are written. Address lists and the controller's own network configuration
 * are asked of the controller each time and not stored.
 */
#include "models/resource_groups/networks.hpp"

#include <charconv>
#include <set>

#include "peer/controller_call.hpp"
#include "db/instances/instance.hpp"
#include "db/resource_groups/network_path_map.hpp"
#include "db/resource_groups/resource_group_network.hpp"
#include "json/jsonfields.hpp"

namespace models {

using OJson = nlohmann::ordered_json;

namespace {


// Served in place of a subnet that could not be loaded, so that "subnet" is an object in either
// case. It has no "enable_dhcp" key, which a stored subnet does have.
OJson ZeroSubnet() {
  return OJson{{"id", 0}, {"network_id", 0}, {"ip_version", 0}, {"cidr", ""}, {"gateway_ip", ""}, {"dhcp_type", ""},
               {"dns_ips", ""}};
}

}  // namespace

// Takes the pools out of the JSON text in the subnet's row. Text that cannot be decoded gives the
// same empty list as no text, and the reason is dropped, so a caller cannot tell the two apart.
std::vector<AllocationPool> SubnetAllocationPools(const db::Subnet& s) {
  std::vector<AllocationPool> pools;
  std::string why;
  if (s.AllocationPools.empty() || !peer::DecodeList(s.AllocationPools, pools, &why)) return {};
  return pools;
}

OJson SerializeNetworkSubnet(const db::Subnet& s) {
  OJson o;
  o["id"] = s.ID;
  o["network_id"] = s.NetworkID;
  o["ip_version"] = s.IPVersion;
  o["cidr"] = s.CIDR;
  o["gateway_ip"] = s.GatewayIP;
  o["enable_dhcp"] = s.EnableDHCP;
  o["dhcp_type"] = s.DHCPType;
  // The DHCP server, the root namespace and the pools lose their key when empty, while the CIDR,
  // the gateway and the DNS addresses are served even as empty strings.
  if (!s.DHCPServerIP.empty()) o["dhcp_server_ip"] = s.DHCPServerIP;
  o["dns_ips"] = s.DNSIPs;
  if (!s.IPRootNamespace.empty()) o["ip_root_namespace"] = s.IPRootNamespace;
  if (auto pools = SubnetAllocationPools(s); !pools.empty()) {
    OJson list = OJson::array();
    for (const auto& p : pools) list.push_back(OJson{{"ip_start", p.IPStart}, {"ip_end", p.IPEnd}});
    o["allocation_pools"] = std::move(list);
  }
  return o;
}

OJson SerializeNetwork(app::Context& ctx, const db::Network& n) {
  auto& h = ctx.DB();
  OJson o;
  o["id"] = n.ID;
  o["name"] = n.Name;
  if (!n.Description.empty()) o["description"] = n.Description;
  // Starts as null, and the first push_back turns it into an array. A network linked to groups 3
  // and 7 serves [3,7]; one without links, or whose links could not be read, serves null and not
  // []. The physical paths below follow the same rule.
  OJson rgs = nullptr;
  if (auto [links, err] = db::GetResourceGroupNetworksByNetworkID(h, n.ID); !err) {
    for (const auto& l : links) rgs.push_back(l.ResourceGroupID);
  }
  o["resource_group_ids"] = rgs;
  OJson paths = nullptr;
  if (auto [maps, err] = db::GetNetworkPathMapsByNetworkID(h, n.ID); !err) {
    for (const auto& m : maps) paths.push_back(m.NumberPath);
  }
  o["physical_paths"] = paths;
  o["nat_forwarding"] = n.NATForwarding;
  auto [sub, serr] = db::GetSubnetByNetwork(h, n.ID);
  o["subnet"] = serr ? ZeroSubnet() : SerializeNetworkSubnet(sub);
  o["state"] = n.State;
  o["is_private"] = n.IsPrivate;
  o["is_routable"] = n.IsRoutable;
  o["is_vlan"] = n.IsVLAN;
  o["is_fault_tolerance"] = n.IsFaultTolerance;
  o["is_external_gateway"] = n.IsExternalGateway;
  o["vnet_id"] = n.VirtualNetID;
  o["vlan_tag"] = n.VLANTag;
  o["is_wire_vlan"] = n.IsWireVLan;
  o["is_mgt"] = n.IsMGT;
  o["is_vnc"] = n.IsVNC;
  o["is_dedicated"] = n.IsDedicated;
  o["is_hidden"] = n.IsHidden;
  if (!n.MAC.empty()) o["mac"] = n.MAC;
  if (n.IsReserved) o["is_reserved"] = true;
  return o;
}

// Keeps the order of the rows. SerializeNetwork makes three reads of its own, so a list of 10
// networks costs 30 further queries.
std::vector<OJson> SerializeNetworks(app::Context& ctx, const std::vector<db::Network>& rows) {
  std::vector<OJson> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(SerializeNetwork(ctx, r));
  return out;
}

std::vector<VirtualInterface> SerializeNetworkVifs(const std::vector<db::NetworkVif>& rows) {
  std::vector<VirtualInterface> out;
  out.reserve(rows.size());
  // The values are matched by position, so this line depends on the order of the members of
  // VirtualInterface.
  for (const auto& r : rows) out.push_back({r.ID, r.IP, r.MAC, r.InstanceID, r.NetworkID, r.VIF});
  return out;
}

// Writes the controller's record over the row, then brings the path maps and the subnet in line
// with it. The returned error concerns the network row alone: trouble with paths or subnet does
// not fail the call, because the network itself is stored by then.
base::Error NetworkCtrl::UpdateNetworkToDB(db::Network& row, const db::Cluster& cluster, const QuenlorNetwork& rec) {
  auto& h = ctx_.DB();
  row.QuenlorID = rec.ID;
  row.ClusterID = cluster.ID;
  row.Name = rec.Name;
  row.Description = rec.Description;
  row.NATForwarding = rec.NATForwarding;
  row.State = rec.State;
  row.IsPrivate = rec.IsPrivate;
  row.IsRoutable = rec.IsRoutable;
  row.IsVLAN = rec.IsVLAN;
  row.IsFaultTolerance = rec.IsFaultTolerance;
  row.IsExternalGateway = rec.IsExternalGateway;
  row.VirtualNetID = rec.VNetID;
  row.VLANTag = rec.VLANTag;
  row.IsWireVLan = rec.IsWireVLan;
  row.IsMGT = rec.IsMGT;
  row.IsVNC = rec.IsVNC;
  row.IsDedicated = rec.IsDedicated;
  row.IsHidden = rec.IsHidden;
  row.MAC = rec.MAC;
  row.IsReserved = rec.IsReserved;
  // An ID of 0 marks a row not yet stored. The create must come before the steps below, which file
  // the paths and the subnet under row.ID.
  base::Error err = row.ID == 0 ? db::createRow(h, row, "networks") : db::saveRow(h, row, "networks");
  if (err) return err;

  // Paths are compared as sets. With 1 and 2 stored and 2 and 3 in the record, 3 is created, 2 is
  // left alone and 1 is soft-deleted.
  std::set<int64_t> wanted(rec.PhysicalPaths.begin(), rec.PhysicalPaths.end());
  for (int64_t n : rec.PhysicalPaths) {
    auto [m, merr] = db::GetNetworkPathMap(h, row.ID, n);
    if (!merr) continue;
    // A failed read does not show that the mapping is absent, so nothing is created for this path,
    // which could otherwise be stored twice.
    if (db::ReadFailed(merr)) {
      ctx_.Log().Error(merr);
      continue;
    }
    db::NetworkPathMap pm;
    pm.NetworkID = row.ID;
    pm.NumberPath = n;
    if (auto cerr = db::createRow(h, pm, "network path map")) ctx_.Log().Error(cerr);
  }
  if (auto [maps, lerr] = db::GetNetworkPathMapsByNetworkID(h, row.ID); !lerr) {
    for (auto& m : maps) {
      if (!wanted.count(m.NumberPath)) db::softDeleteRow(h, m, "network path map");
    }
  }

  auto [sub, serr] = db::GetSubnetByNetwork(h, row.ID);
  if (serr && db::ReadFailed(serr)) {
    // Not knowing whether the network has a subnet, make no second one.
    ctx_.Log().Error(serr);
    return {};
  }
  // No subnet is stored yet. The fresh value has ID 0, which makes the write below a create
  // instead of a save.
  if (serr) sub = db::Subnet{};
  const auto& s = rec.Subnet;
  sub.NetworkID = row.ID;
  sub.DNSIPs = s.DNSIPs;
  sub.DHCPServerIP = s.DHCPServerIP;
  sub.IPRootNamespace = s.IPRootNamespace;
  sub.GatewayIP = s.GatewayIP;
  sub.CIDR = s.CIDR;
  sub.IPVersion = s.IPVersion;
  sub.DHCPType = s.DHCPType;
  // The pools are kept as JSON text in one column, the form SubnetAllocationPools reads back. A
  // record without the list stores the JSON word null, not an empty string.
  if (s.AllocationPools) {
    std::string text;
    json::detail::AppendValue(text, *s.AllocationPools);
    sub.AllocationPools = text;
  } else {
    sub.AllocationPools = "null";
  }
  // A record that does not mention DHCP leaves the flag as it is: the stored value for a known
  // subnet, the default for a new one.
  if (s.EnableDHCP) sub.EnableDHCP = *s.EnableDHCP;
  base::Error suberr = sub.ID == 0 ? db::createRow(h, sub, "subnets") : db::saveRow(h, sub, "subnets");
  if (suberr) ctx_.Log().Error(suberr);
  return {};
}

// Gives the physical path numbers for a new network, or nullopt when the read fails or no physical
// network yields a usable number. The caller never gets an empty list.
std::optional<std::vector<int64_t>> NetworkCtrl::PhysicalPathsFor(const db::Cluster& cluster) {
  // On this host the path is the single port from the configuration, and the stored physical
  // networks are not consulted.
  if (cluster.Host == "aws") return std::vector<int64_t>{ctx_.Conf().ReservedPhysicalPort};
  auto [nets, err] = db::GetEnabledPhysicalNetworksByClusterID(ctx_.DB(), cluster.ID);
  if (err) return std::nullopt;
  std::vector<int64_t> out;
  for (const auto& n : nets) {
    if (n.IsVLAN) continue;
    uint64_t v = 0;
    const auto& t = n.VirtualNetID;
    // The whole text must be one unsigned number. "12" gives 12, while "", "12a", "-1" and a value
    // too large for 64 bits are logged and skipped, without stopping the other networks.
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) {
      ctx_.Log().Error("strconv.ParseUint: parsing \"", t, "\": invalid syntax");
      continue;
    }
    out.push_back(static_cast<int64_t>(v));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The return type has no place for an error, so a failed read comes out as an empty list.
std::vector<OJson> NetworkCtrl::GetClusterNetworks(uint32_t clusterID) {
  auto [rows, err] = db::GetNetworksByClusterID(ctx_.DB(), clusterID);
  if (err) return {};
  return SerializeNetworks(ctx_, rows);
}

base::Result<OJson> NetworkCtrl::GetClusterNetwork(uint32_t clusterID, uint32_t netID) {
  auto [n, err] = db::GetNetworkByClusterIDAndID(ctx_.DB(), clusterID, netID);
  if (err) {
    ctx_.Log().Error(err);
    return {{}, errors::Refuse(404, 10116103, "Network not found.")};
  }
  return {SerializeNetwork(ctx_, n), {}};
}

namespace {

// The stored network of the cluster, or the operation's 404 with the database error logged.
base::Result<db::Network> LoadNetwork(app::Context& ctx, uint32_t clusterID, uint32_t netID, int64_t code) {
  // The lookup needs both the cluster and the network ID, so a network of another cluster is
  // answered as not found. The code is the caller's, which lets the client tell which operation
  // refused.
  auto [n, err] = db::GetNetworkByClusterIDAndID(ctx.DB(), clusterID, netID);
  if (err) {
    ctx.Log().Error(err);
    return {{}, errors::Refuse(404, code, "Network not found.")};
  }
  return {std::move(n), {}};
}

}  // namespace

base::Result<NetworkIPs> NetworkCtrl::GetClusterNetworkIPs(uint32_t clusterID, uint32_t netID) {
  auto [cl, cerr] = peer::LoadCluster(ctx_, clusterID, {.notFoundCode = 10116120, .notConnectedCode = 10116121});
  if (cerr) return {{}, cerr};
  auto [n, nerr] = LoadNetwork(ctx_, clusterID, netID, 10116122);
  if (nerr) return {{}, nerr};
  // The path takes the controller's number for the network, QuenlorID, and not the row ID that the
  // route was called with.
  auto [res, err] = peer::SendToController(
      ctx_, cl,
      {.method = "GET", .path = "api/networks/" + std::to_string(n.QuenlorID) + "/ips",
       .failureLog = "Failed to get network IPs on cluster using port:",
       .undecodable = "Failed to get network IPs on the Quenlor API", .passFieldErrors = false});
  // Whatever status the failed call carried, this read answers 500.
  if (err) return {{}, err.WithStatus(500)};
  // A 2xx body that is not the address record is a failure, not an answer of two nulls.
  auto [ips, derr] = peer::DecodeAnswer<NetworkIPs>(res);
  if (derr) {
    ctx_.Log().Error(derr);
    return {{}, derr};
  }
  return {std::move(ips), {}};
}

base::Result<std::vector<VirtualInterface>> NetworkCtrl::GetClusterNetworkVifs(uint32_t clusterID, uint32_t netID) {
  // The interfaces come from the stored rows and the controller is not asked, yet the cluster
  // still has to pass LoadCluster before they are served.
  auto [cl, cerr] = peer::LoadCluster(ctx_, clusterID, {.notFoundCode = 10116125, .notConnectedCode = 10116126});
  if (cerr) return {{}, cerr};
  auto [n, nerr] = LoadNetwork(ctx_, clusterID, netID, 10116127);
  if (nerr) return {{}, nerr};
  auto [vifs, verr] = db::GetNetworkVifsByNetworkID(ctx_.DB(), n.ID);
  if (verr) return {{}, {}};
  return {SerializeNetworkVifs(vifs), {}};
}

// Takes the options by value because it overwrites some of them before they are sent. The served
// network is built from the controller's answer and the new row, not from the request.
base::Result<OJson> NetworkCtrl::AddClusterNetwork(uint32_t clusterID, NetworkOpts opts) {
  auto [cl, cerr] = peer::LoadCluster(ctx_, clusterID, {.notFoundCode = 10116101, .notConnectedCode = 10116102});
  if (cerr) return {{}, cerr};
  // Replaces any paths the caller gave. With nullopt the request goes out without a chosen path
  // list.
  opts.PhysicalPaths = PhysicalPathsFor(cl);
  opts.IPVersion = 4;
  // NAT forwarding implies a routable network, whatever the caller set; without NAT the caller's
  // own value stands.
  if (opts.NATForwarding) opts.IsRoutable = true;
  peer::ClusterLock lock(cl.ID);
  auto [res, err] = peer::SendToController(ctx_, cl,
                                     {.method = "POST", .path = "api/networks", .body = json::Dump(opts),
                                      .failureLog = "Failed to create network on cluster using port:",
                                      .undecodable = "Failed to create network on the Quenlor API"});
  if (err) return {{}, err};
  auto [rec, derr] = peer::DecodeAnswer<QuenlorNetwork>(res);
  if (derr) return {{}, derr};
  // The new row has ID 0, so UpdateNetworkToDB creates it and leaves the assigned ID in it for
  // SerializeNetwork.
  db::Network row;
  if (auto werr = UpdateNetworkToDB(row, cl, rec)) {
    // The network exists on the cluster; the next pull stores it. Say so instead of serving a
    // record without a row.
    ctx_.Log().Error(werr);
    return {{}, werr.WithStatus(500)};
  }
  return {SerializeNetwork(ctx_, row), {}};
}

// Sends the options as they came, without the paths, IP version and routable flag that an addition
// fills in. What gets stored is the controller's answer, so a value it adjusted is the one served.
base::Result<OJson> NetworkCtrl::EditClusterNetwork(uint32_t clusterID, uint32_t netID, const NetworkOpts& opts) {
  auto [cl, cerr] = peer::LoadCluster(ctx_, clusterID, {.notFoundCode = 10116117, .notConnectedCode = 10116118});
  if (cerr) return {{}, cerr};
  // Taken before the row is loaded, so the row that is later saved was read under the same lock.
  peer::ClusterLock lock(cl.ID);
  auto [n, nerr] = LoadNetwork(ctx_, clusterID, netID, 10116119);
  if (nerr) return {{}, nerr};
  auto [res, err] = peer::SendToController(
      ctx_, cl,
      {.method = "PUT", .path = "api/networks/" + std::to_string(n.QuenlorID), .body = json::Dump(opts),
       .failureLog = "Failed to edit network on cluster using port:",
       .undecodable = "Failed to edit network on the Quenlor API"});
  if (err) return {{}, err};
  auto [rec, derr] = peer::DecodeAnswer<QuenlorNetwork>(res);
  if (derr) return {{}, derr};
  if (auto werr = UpdateNetworkToDB(n, cl, rec)) {
    ctx_.Log().Error(werr);
    return {{}, werr.WithStatus(500)};
  }
  return {SerializeNetwork(ctx_, n), {}};
}

base::Result<base::Empty> NetworkCtrl::DeleteClusterNetwork(uint32_t clusterID, uint32_t netID) {
  auto [cl, cerr] = peer::LoadCluster(ctx_, clusterID, {.notFoundCode = 10116112, .notConnectedCode = 10116111});
  if (cerr) return {{}, cerr};
  peer::ClusterLock lock(cl.ID);
  auto [n, nerr] = LoadNetwork(ctx_, clusterID, netID, 10116110);
  if (nerr) return {{}, nerr};
  auto [res, err] = peer::SendToController(ctx_, cl,
                                     {.method = "DELETE", .path = "api/networks/" + std::to_string(n.QuenlorID),
                                      .failureLog = "Failed to delete network on cluster using port:",
                                      .undecodable = "Failed to delete network on the Quenlor API",
                                      .passFieldErrors = false});
  // A refusal ends here with the rows untouched, so the network stays listed as long as the
  // controller keeps it.
  if (err) return {{}, err};
  auto& h = ctx_.DB();
  // The network's row goes first, then the path maps and the subnet, which are found through its
  // ID.
  db::softDeleteRow(h, n, "networks");
  db::DeleteNetworkPathMapsByNetworkID(h, n.ID);
  db::DeleteSubnetsByNetworkID(h, n.ID);
  return {{}, {}};
}

// Only "ip" is left out when empty; the gateway, the DNS and the subnet keep their keys even
// without a value.
OJson ServeControllerNetConf(const ControllerNetConf& c) {
  OJson o{{"vlan", c.VLAN}, {"vlan_id", c.VLANID}, {"configuration_type", c.ConfigurationType}};
  if (!c.IP.empty()) o["ip"] = c.IP;
  o["gateway"] = c.Gateway;
  o["dns"] = c.DNS;
  o["subnet"] = c.Subnet;
  return o;
}

base::Result<OJson> NetworkCtrl::GetControllerNetwork(uint32_t clusterID) {
  auto [cl, cerr] = peer::LoadCluster(ctx_, clusterID, {.notFoundCode = 10116130, .notConnectedCode = 10116131});
  if (cerr) return {{}, cerr};
  auto [res, err] = peer::SendToController(ctx_, cl,
                                     {.method = "GET", .path = "api/controller_network",
                                      .failureLog = "Failed to get controller net config on cluster using port:",
                                      .undecodable = "Failed to get controller net config on the Quenlor API",
                                      .passFieldErrors = false});
  // A controller's refusal of this read answers 500, not 422.
  if (err) return {{}, err.WithStatus(500)};
  auto [conf, derr] = peer::DecodeAnswer<ControllerNetConf>(res);
  // An answer that cannot be decoded gets a refusal code of its own, apart from the error of a
  // failed call above. The decoder's text goes to the log and not to the client.
  if (derr) {
    ctx_.Log().Info("Could not get controller Network Conf: ", derr.Text());
    return {{}, errors::Refuse(500, 10116133, "Could not get controller Network Configuration")};
  }
  return {ServeControllerNetConf(conf), {}};
}

// Makes the stored interfaces of one network match the controller's list. If the list cannot be
// fetched or decoded it returns before touching a row, so an unreachable controller does not empty
// the table.
void NetworkCtrl::UpdateNetworkVifs(const db::Network& net, const db::Cluster& cluster) {
  auto& h = ctx_.DB();
  auto [res, err] = peer::SendToController(ctx_, cluster,
                                     {.method = "GET", .path = "api/networks/" + std::to_string(net.QuenlorID) + "/vifs",
                                      .failureLog = "Failed to get network VIFs on cluster using port:",
                                      .undecodable = "Failed to get network VIFs on the Quenlor API"});
  if (err) return;
  std::vector<QuenlorVif> vifs;
  std::string why;
  if (!peer::DecodeList(res.Body, vifs, &why)) {
    ctx_.Log().Info("Unmarshal failed: ", why);
    return;
  }
  std::set<uint32_t> seen;
  for (const auto& v : vifs) {
    // Noted before the lookup, so an interface whose row could not be read this time still counts
    // as present and is not removed below.
    seen.insert(v.ID);
    // The search covers the cluster and not just this network, so an interface that moved here
    // from another network keeps its row and gets the new NetworkID.
    auto [row, lerr] = db::GetNetworkVifByClusterIDAndQuenlorID(h, cluster.ID, v.ID);
    if (lerr && db::ReadFailed(lerr)) {
      ctx_.Log().Error(lerr);
      continue;
    }
    if (lerr) row = db::NetworkVif{};
    row.ClusterID = cluster.ID;
    row.NetworkID = net.ID;
    row.QuenlorID = v.ID;
    row.VIF = v.VIF;
    row.IP = v.IP;
    row.MAC = v.MAC;
    // Cleared first, so an interface that was detached loses its old instance. The controller's
    // instance number is then translated into the row ID, and stays unset when that instance is
    // not stored.
    row.InstanceID.reset();
    if (v.InstanceID) {
      auto [inst, ierr] = db::GetInstanceByClusterAndQuenlorID(h, cluster.ID, *v.InstanceID);
      if (!ierr) row.InstanceID = inst.ID;
    }
    if (row.ID == 0) {
      db::createRow(h, row, "network vifs");
    } else {
      db::saveRow(h, row, "network vifs");
    }
  }
  // Runs after the loop, when the seen set is complete. With 4 and 5 stored and 5 and 6 reported,
  // 6 was created above and 4 is soft-deleted here.
  if (auto [stored, serr] = db::GetNetworkVifsByNetworkID(h, net.ID); !serr) {
    for (auto& r : stored) {
      if (!seen.count(r.QuenlorID)) db::softDeleteRow(h, r, "network vifs");
    }
  }
}

// Gives the shared pull the steps particular to networks. The callbacks hold references to nc, ctx
// and cluster, so ops must not be used after this function returns.
void UpdateNetworksForCluster(app::Context& ctx, const db::Cluster& cluster) {
  NetworkCtrl nc(ctx);
  peer::PullOps<db::Network, QuenlorNetwork> ops;
  ops.id = [](const QuenlorNetwork& n) { return n.ID; };
  // Left empty, as is save below, because UpdateNetworkToDB fills and writes the row itself.
  ops.fill = [](db::Network&, const db::Cluster&, const QuenlorNetwork&) {};
  ops.save = [&](db::Handle&, db::Network& row) -> base::Error { return base::Error(); };
  // The storing step writes the network, its paths and its subnet; it needs the record, so it
  // runs in afterSave with the row the pull found (or a new one).
  const db::Cluster* cl = &cluster;
  ops.afterSave = [&](db::Network& row, const QuenlorNetwork& rec) {
    if (auto err = nc.UpdateNetworkToDB(row, *cl, rec)) {
      ctx.Log().Error(err);
      return;
    }
    // Reads the network back by its controller number, so the interfaces are filed under the row
    // as stored. When the storing or this read fails, the interfaces are left as they were.
    auto [again, aerr] = db::GetNetworkByClusterIDAndQuenlorID(ctx.DB(), cl->ID, rec.ID);
    if (aerr) {
      ctx.Log().Error(aerr);
      return;
    }
    nc.UpdateNetworkVifs(again, *cl);
  };
  ops.remove = [](db::Handle& h, db::Network& n) -> base::Error {
    // If the network's row cannot be deleted, the dependent rows are kept too, so a network that
    // remains stored does not lose its subnet, paths, interfaces or group links.
    if (auto err = db::softDeleteRow(h, n, "networks")) return err;
    db::DeleteNetworkVifsByNetworkID(h, n.ID);
    db::DeleteNetworkPathMapsByNetworkID(h, n.ID);
    db::DeleteSubnetsByNetworkID(h, n.ID);
    db::DeleteResourceGroupNetworksByNetworkID(h, n.ID);
    return {};
  };
  peer::Pull(ctx, cluster,
       {.path = "api/networks",
        .disabledLog = "cannot retrieve networks, cluster is disabled",
        .fetchFailureLog = "Failed to retrieve networks from cluster using port:",
        .failedLog = "failed to retrieve networks from API"},
       ops);
}

}  // namespace models
