/*
 * Checks how a peer text is reduced to its address, and how Hub counts slots by that address
 * against both caps.
 */
#include "push/hub.hpp"

#include <gtest/gtest.h>

namespace push {
namespace {

TEST(Push, ClientAddressDropsThePortAndTheIPv4Mapping) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:4000", "127.0.0.1"},
      {"::ffff:127.0.0.2:4000", "127.0.0.2"},
      {"[::ffff:10.0.0.1]:4000", "10.0.0.1"},
      {"fe80::1:4000", "fe80::1"},
      {"[fe80::1]:4000", "fe80::1"},
      {"::ffff:4000", "::ffff"},
  };
  for (auto [remote, address] : cases) EXPECT_EQ(ClientAddress(remote), address) << remote;
}

TEST(Push, SlotsAreCappedPerAddressAndInAllAndGivenBack) {
  // Three slots in all, two per address. No socket is added, so the hub's thread has no targets
  // and never calls the check.
  Hub hub(Limits{3, 2, 1024, 1}, [](const std::string&) { return base::Result<db::Json>{db::Json::array(), {}}; });
  EXPECT_EQ(hub.Reserve("127.0.0.1:1"), 0);
  EXPECT_EQ(hub.Reserve("::ffff:127.0.0.1:2"), 0);
  EXPECT_EQ(hub.Reserve("127.0.0.1:3"), 429);
  EXPECT_EQ(hub.Reserve("10.0.0.1:1"), 0);
  EXPECT_EQ(hub.Reserve("10.0.0.2:1"), 503);
  hub.Release("127.0.0.1:9");
  EXPECT_EQ(hub.Reserve("10.0.0.2:1"), 0);
  EXPECT_EQ(hub.Reserve("127.0.0.1:4"), 503);
}

}  // namespace
}  // namespace push
