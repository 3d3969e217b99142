/*
 * Checks which ports DrawVNCPort can give by swapping its random pick for a counter, so whole sets
 * of possible ports are compared instead of single draws.
 */
#include "models/instances/console.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using models::DrawVNCPort;
using models::VNCPortRange;

// Every port a draw can give, found by asking for each choice in turn.
std::set<uint32_t> Drawable(const VNCPortRange& range, const std::set<uint32_t>& held) {
  std::set<uint32_t> out;
  // The number of choices is known only once a draw has called back: with three free ports, i runs
  // 0, 1, 2 and stops as 2 + 1 >= 3.
  for (uint64_t i = 0;; ++i) {
    uint64_t choices = 0;
    auto [port, err] = DrawVNCPort(range, held, [&](uint64_t n) {
      choices = n;
      return i;
    });
    if (err) return out;
    out.insert(port);
    if (i + 1 >= choices) return out;
  }
}

TEST(DrawVNCPort, GivesOnlyFreePortsOfTheRange) {
  struct Case {
    const char* what;
    VNCPortRange range;
    std::set<uint32_t> held;
    std::set<uint32_t> want;
  };
  // In the last case 101 + 1000 is the server's port 1101, so 101 drops out.
  const Case cases[] = {
      {"upper bound excluded", {100, 103, 8999, 1000}, {}, {100, 101, 102}},
      {"held ports skipped", {100, 104, 8999, 1000}, {101, 103}, {100, 102}},
      {"the server's port", {100, 103, 101, 1000}, {}, {100, 102}},
      {"a port whose offset is the server's port", {100, 103, 1101, 1000}, {}, {100, 102}},
  };
  for (const auto& c : cases) EXPECT_EQ(Drawable(c.range, c.held), c.want) << c.what;
}

TEST(DrawVNCPort, FailsWhenNoPortIsFree) {
  auto pick = [](uint64_t) -> uint64_t { return 0; };
  EXPECT_TRUE(DrawVNCPort({100, 100, 8999, 1000}, {}, pick).err) << "empty range";
  EXPECT_TRUE(DrawVNCPort({100, 99, 8999, 1000}, {}, pick).err) << "inverted range";
  // The end, 102, is never drawn, so holding 100 and 101 takes the whole range.
  EXPECT_TRUE(DrawVNCPort({100, 102, 8999, 1000}, {100, 101}, pick).err) << "every port held";
  EXPECT_TRUE(DrawVNCPort({100, 101, 100, 1000}, {}, pick).err) << "only the server's port";
}

}  // namespace
