/*
 * Finds the machine's own addresses by two routes: a curl call to the instance-metadata service,
 * or a walk over the kernel's interface list from getifaddrs. The public address tries metadata
 * first and falls back to the interface named in the configuration. Nothing is cached, so each
 * call asks afresh and reports failure through the error half of its result. The interface walks
 * hold their list in a guard that frees it on every return.
 */
#include "app/hostaddr.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "app/root.hpp"
#include "confs/confs.hpp"
#include "os/process.hpp"

namespace app {

namespace {

base::Result<std::string> metadata(const std::string& path) {
  // --fail: an HTTP error page must never pass for an address or an ID.
  os::CommandResult r = os::RunCommand(
      {"curl", "-s", "-f", "-m", "3", "-X", "GET", app::RootConf().AWSMetaURL + path}, false, 10);
  if (r.err) return {"", r.err};
  return {r.output, base::Error()};
}

// Takes the IPv4 address from an AF_INET entry or from an IPv4-mapped IPv6 one; `out` is written
// only when this returns true.
bool ipv4Of(const struct sockaddr* sa, struct in_addr* out) {
  if (!sa) return false;
  if (sa->sa_family == AF_INET) {
    *out = reinterpret_cast<const struct sockaddr_in*>(sa)->sin_addr;
    return true;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* a6 = &reinterpret_cast<const struct sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(a6)) {
      // A mapped address is 16 bytes: a fixed 12-byte prefix, then the 4 IPv4 bytes, already in
      // network order, so they are copied without swapping.
      std::memcpy(&out->s_addr, a6->s6_addr + 12, 4);
      return true;
    }
  }
  return false;
}

// ntohl puts the first dotted number in the top byte; the shift by 24 leaves it alone, so the
// whole 127 block counts as loopback.
bool isLoopback(const struct in_addr& a) { return (ntohl(a.s_addr) >> 24) == 127; }

std::string dotted(const struct in_addr& a) {
  char buf[INET_ADDRSTRLEN];
  return inet_ntop(AF_INET, &a, buf, sizeof buf) ? buf : "";
}

struct IfAddrs {
  struct ifaddrs* list = nullptr;
  ~IfAddrs() {
    if (list) freeifaddrs(list);
  }
};

}  // namespace

base::Result<std::string> GetPublicAWSIPAddress() { return metadata("/latest/meta-data/public-ipv4"); }

base::Result<std::string> GetPublicDomain() { return metadata("/latest/meta-data/public-hostname"); }

base::Result<std::string> GetInstanceID() { return metadata("/latest/meta-data/instance-id"); }

base::Result<std::string> GetPublicIPAddress() {
  auto [ip, err] = GetPublicAWSIPAddress();
  // An empty answer without an error also falls through to the interface, so a blank is not passed
  // on as an address.
  if (!err && !ip.empty()) return {ip, base::Error()};
  return GetPublicIfaceIPAddress(app::RootConf().EthID);
}

base::Result<std::string> GetPublicIfaceIPAddress(const std::string& iface) {
  IfAddrs ifs;
  if (::getifaddrs(&ifs.list) != 0) return {"", base::Error(std::string("route ip+net: ") + std::strerror(errno))};
  for (struct ifaddrs* i = ifs.list; i; i = i->ifa_next) {
    if (iface != "*" && iface != i->ifa_name) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    struct in_addr a;
    if (!ipv4Of(i->ifa_addr, &a) || isLoopback(a)) continue;
    return {dotted(a), base::Error()};
  }
  return {"", base::Error("Could not retrieve public IP of " + app::RootConf().EthID)};
}

base::Result<std::string> GetMacAddress() {
  IfAddrs ifs;
  if (::getifaddrs(&ifs.list) != 0) return {"", base::Error(std::string("route ip+net: ") + std::strerror(errno))};
  // The host address: the last non-loopback IPv4 address listed.
  const struct ifaddrs* host = nullptr;
  struct in_addr host_addr{};
  for (struct ifaddrs* i = ifs.list; i; i = i->ifa_next) {
    struct in_addr a;
    if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET && ipv4Of(i->ifa_addr, &a) &&
        !isLoopback(a)) {
      host = i;
      host_addr = a;
    }
  }
  if (!host) return {"", base::Error("no interface holds a non-loopback IPv4 address")};
  // The interface holding exactly that address (not a longer address that merely contains its
  // text), and its hardware address.
  std::string chosen = host->ifa_name;
  for (struct ifaddrs* i = ifs.list; i; i = i->ifa_next) {
    struct in_addr a;
    // The mapped IPv6 form matches here too, and a later match replaces an earlier one.
    if (i->ifa_addr && ipv4Of(i->ifa_addr, &a) && a.s_addr == host_addr.s_addr) chosen = i->ifa_name;
  }
  // getifaddrs gives separate entries for each address family, so the hardware address sits in an
  // AF_PACKET entry under the same name.
  for (struct ifaddrs* i = ifs.list; i; i = i->ifa_next) {
    if (chosen != i->ifa_name || !i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(i->ifa_addr);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (int k = 0; k < ll->sll_halen; ++k) {
      if (k) out += ':';
      // High four bits first, then the low four: byte 0x0a is written as "0a", keeping two digits
      // per byte.
      out += kHex[ll->sll_addr[k] >> 4];
      out += kHex[ll->sll_addr[k] & 0x0f];
    }
    return {out, base::Error()};
  }
  return {"", base::Error("interface " + chosen + " has no hardware address")};
}

}  // namespace app
