// The cluster controller's own network settings: what an administrator sends with a node's
// isolation, and what the controller answers when its network configuration is read.
#pragma once

#include <string>

namespace models {

// Passed on as they come (known keys only); the network routes serve them with
// ServeControllerNetConf ("ip" left out when empty).
struct ControllerNetConf {
  bool VLAN = false;
  std::string VLANID, ConfigurationType, IP, Gateway, DNS, Subnet;
  template <class V>
  void Fields(V& v) {
    v("VLAN", VLAN, {.json = "vlan"});
    v("VLANID", VLANID, {.json = "vlan_id"});
    v("ConfigurationType", ConfigurationType, {.json = "configuration_type"});
    v("IP", IP, {.json = "ip"});
    v("Gateway", Gateway, {.json = "gateway"});
    v("DNS", DNS, {.json = "dns"});
    v("Subnet", Subnet, {.json = "subnet"});
  }
};

}  // namespace models
