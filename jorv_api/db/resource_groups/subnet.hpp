// The subnet of each network.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "db/db.hpp"

namespace db {

struct Subnet : sql::Model {
  static constexpr const char* kTable = "subnets";

  uint32_t NetworkID = 0;
  int64_t IPVersion = 0;
  std::string CIDR;
  std::string GatewayIP;
  bool EnableDHCP = false;
  std::string DHCPType;
  std::string DHCPServerIP;
  std::string DNSIPs;
  std::string IPRootNamespace;
  std::string AllocationPools;  // JSON list of {"ip_start", "ip_end"}

  template <class V>
  void Fields(V& v) {
    v("NetworkID", NetworkID, {.index = true});
    v("IPVersion", IPVersion);
    v("CIDR", CIDR, {.column = "cidr"});
    v("GatewayIP", GatewayIP);
    v("EnableDHCP", EnableDHCP);
    v("DHCPType", DHCPType);
    v("DHCPServerIP", DHCPServerIP);
    v("DNSIPs", DNSIPs);
    v("IPRootNamespace", IPRootNamespace);
    v("AllocationPools", AllocationPools);
  }

  base::Error Create(Handle& tx);  // CreatedAt set to now first
  base::Error Update(Handle& tx);
  base::Error Delete(Handle& tx);
};

// The oldest (lowest ID) subnet of the network.
base::Result<Subnet> GetSubnetByNetwork(Handle& tx, uint32_t networkID);
base::Error DeleteSubnetsByNetworkID(Handle& tx, uint32_t networkID);

}  // namespace db
