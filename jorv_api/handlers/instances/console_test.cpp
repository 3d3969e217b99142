/*
 * Checks the origin rule of the console handshake with a table of Origin and Host pairs, covering
 * a missing header, letter case, ports, foreign hosts and origins without a host.
 */
#include "handlers/instances/console.hpp"

#include <gtest/gtest.h>

namespace {

TEST(SameOrigin, OnlyThePagesOfThisServer) {
  struct Case {
    const char* origin;  // nullptr: no Origin header
    const char* host;
    bool same;
  };
  const Case cases[] = {
      {nullptr, "jorv.example:8999", true},  // no browser page sent it
      {"http://jorv.example:8999", "jorv.example:8999", true},
      {"HTTPS://JORV.example", "jorv.EXAMPLE", true},
      {"http://jorv.example:8998", "jorv.example:8999", false},
      {"http://evil.example", "jorv.example", false},
      {"http://jorv.example.evil.example", "jorv.example", false},
      {"null", "jorv.example", false},
      {"", "jorv.example", false},
      {"http://", "", false},
  };
  for (const auto& c : cases) {
    web::Request r;
    r.headers.Set("Host", c.host);
    // A null origin leaves the header unset, which differs from the "" case: that one sets it
    // empty and expects a refusal.
    if (c.origin) r.headers.Set("Origin", c.origin);
    EXPECT_EQ(handlers::SameOrigin(r), c.same) << (c.origin ? c.origin : "(none)") << " on " << c.host;
  }
}

}  // namespace
