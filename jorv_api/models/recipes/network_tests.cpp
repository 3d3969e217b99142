// Whether what a template asks for (a network, PCI devices, platform devices) is met by what a
// cluster has. They only read.
#include <algorithm>
#include <cctype>
#include <set>

#include "app/root.hpp"
#include "db/clusters/node.hpp"
#include "models/recipes/recipe_infrastructure.hpp"
#include "models/recipes/served_json.hpp"

namespace models {

namespace {

using served::flag;
using served::object;
using served::text;

// The lambda takes an unsigned char because std::tolower is undefined for negative values other
// than EOF, which a plain char can hold for non-ASCII bytes.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// An empty wanted value matches anything.
bool matches(const std::string& want, const std::string& have) { return want.empty() || want == have; }

}  // namespace

// A physical network is judged by name alone, ignoring case. Any other is judged by gateway, NAT,
// address pool and DHCP, and its name plays no part, which lets placement map a template network
// onto a group network named differently.
bool isCompatibleRecipeNetwork(const std::string& hostKind, const nlohmann::ordered_json& network,
                               const TemplateNetwork& want) {
  if (!network.is_object()) return false;
  if (want.IsPhysical) {
    // On AWS the reserved physical port carries the cluster's own traffic: never a recipe's.
    const std::string reserved = "physical nic " + std::to_string(app::RootConf().ReservedPhysicalPort);
    // With ReservedPhysicalPort 1, a wanted "Physical NIC 1" is refused here on AWS, even when the
    // cluster's network has that very name.
    if (hostKind == "aws" && lower(want.Name) == reserved) return false;
    return lower(want.Name) == lower(text(network, "name"));
  }
  const auto& subnet = object(network, "subnet");
  if (want.Gateway != text(subnet, "gateway_ip")) return false;
  if (want.NATForwarding != flag(network, "nat_forwarding")) return false;
  // One pool must have exactly the wanted start and end; a wider pool does not count, so a wanted
  // range ending in 10 to 20 is not met by one ending in 10 to 50.
  bool pool = false;
  if (auto pit = subnet.find("allocation_pools"); pit != subnet.end() && pit->is_array()) {
    for (const auto& p : *pit) {
      if (p.is_object() && text(p, "ip_start") == want.StartIP && text(p, "ip_end") == want.EndIP) {
        pool = true;
        break;
      }
    }
  }
  if (!pool) return false;
  // A static subnet is refused only when the template brings its own DHCP server.
  return !(text(subnet, "dhcp_type") == "static" && want.HasDHCPServer);
}

// Each wanted device takes the first free match in devs order, and the IDs come back in the order
// of want. An empty want succeeds with no IDs.
DeviceChoice isValidRecipePCIDev(const std::vector<PCIDev>& devs, const std::vector<TemplatePCIDev>& want) {
  DeviceChoice out;
  std::set<size_t> taken;
  for (const auto& w : want) {
    bool found = false;
    for (size_t i = 0; i < devs.size(); ++i) {
      const auto& d = devs[i];
      // Positions already taken are skipped, so two identical wants need two separate devices; a
      // device already held by a VM is never offered.
      if (taken.count(i) || d.VM) continue;
      if (matches(w.Vendor, d.Vendor) && matches(w.PCIModel, d.PCIModel) && matches(w.Type, d.Type) &&
          matches(w.Node, d.Node)) {
        taken.insert(i);
        out.ids.push_back(d.ID);
        found = true;
        break;
      }
    }
    if (!found) {
      // A partial choice is dropped: either every wanted device has an ID or none is returned.
      out.ids.clear();
      return out;
    }
  }
  out.ok = true;
  return out;
}

DeviceChoice isValidRecipePLTDev(app::Context& ctx, const std::vector<PltDev>& devs,
                                 const std::vector<TemplatePLTDev>& want) {
  DeviceChoice out;
  std::set<size_t> taken;
  // A device names its node by row ID; the template by the node's controller ID.
  auto nodeMatches = [&](const TemplatePLTDev& w, const PltDev& d) {
    if (w.Node.empty()) return true;
    // A node that cannot be read counts as no match, so the search moves on to the next device.
    auto [node, err] = db::GetNodeByID(ctx.DB(), d.Node);
    return !err && node.QuenlorID == w.Node;
  };
  for (const auto& w : want) {
    bool found = false;
    for (size_t i = 0; i < devs.size(); ++i) {
      const auto& d = devs[i];
      if (taken.count(i) || d.VM) continue;
      // The model is compared first, which spares a node read for devices of another model.
      if (matches(w.ModelName, d.ModelName) && nodeMatches(w, d)) {
        taken.insert(i);
        out.ids.push_back(d.ID);
        found = true;
        break;
      }
    }
    if (!found) {
      out.ids.clear();
      return out;
    }
  }
  out.ok = true;
  return out;
}

}  // namespace models
