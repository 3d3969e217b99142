/*
 * Runs tables of Host and Origin values through the two checks, with one configured name, and
 * expects the verdict written beside each value.
 */
#include "api/hosts.hpp"

#include <gtest/gtest.h>

namespace api {
namespace {

// The capitals are deliberate: the Host cases use "ui.example", so they pass only if the
// configured name is folded to lower case as well as the incoming one.
const std::vector<std::string> kNames = {"UI.example"};

TEST(Hosts, HostIsANumericAddressLocalhostOrAConfiguredName) {
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:8090", true},
      {"10.1.2.3", true},
      {"[::1]:8090", true},
      {"[fe80::1]", true},
      {"localhost:8090", true},
      {"LOCALHOST", true},
      {"ui.example:8090", true},  // configured, in other letter case
      {"evil.example:8090", false},  // a rebound name
      {"127.0.0.1.evil.example", false},
      {"ui.example.evil.example", false},
      {"::1", false},  // an IPv6 address without brackets is no Host
      {"[::1", false},
      {"[::1]x", false},
      {"", false},
  };
  // The failing value is printed with the verdict, since all cases share this one expectation.
  for (const Case& c : cases) EXPECT_EQ(HostAllowed(c.host, kNames), c.allowed) << c.host;
}

TEST(Hosts, OriginIsTheHostItselfOrALoopbackOrConfiguredPage) {
  struct Case {
    const char* origin;
    const char* host;
    bool allowed;
  } cases[] = {
      {"", "127.0.0.1:8090", true},  // no browser
      {"http://127.0.0.1:8090", "127.0.0.1:8090", true},
      {"http://10.1.2.3:8090/", "10.1.2.3:8090", true},
      {"https://ui.example", "127.0.0.1:8090", true},
      {"http://localhost:3000", "127.0.0.1:8090", true},
      {"http://127.0.0.1:3000", "10.1.2.3:8090", true},
      {"http://[::1]:3000", "10.1.2.3:8090", true},
      {"http://evil.example:8090", "evil.example:8090", true},  // same origin: the Host check refuses it
      {"http://evil.example", "127.0.0.1:8090", false},
      {"http://10.9.9.9", "127.0.0.1:8090", false},  // another machine's page
      {"http://ui.example@evil.example", "127.0.0.1:8090", false},
      {"http://ui.example.evil.example", "127.0.0.1:8090", false},
      {"null", "127.0.0.1:8090", false},
      {"http://", "127.0.0.1:8090", false},
  };
  // OriginAllowed is called alone here, so "evil.example:8090" passes as its own origin; in
  // CheckHost the same request has already been stopped by HostAllowed. The case with "@" checks
  // that a configured name placed before the real host does not count.
  for (const Case& c : cases) EXPECT_EQ(OriginAllowed(c.origin, c.host, kNames), c.allowed) << c.origin << " " << c.host;
}

}  // namespace
}  // namespace api
