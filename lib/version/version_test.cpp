/*
 * Checks the ordering of version pairs and the texts that Parse must refuse.
 */
#include "version/version.hpp"

#include <gtest/gtest.h>

namespace version {
namespace {

// Parts compare as numbers, so "010.0" beats "9.99" (10 > 9). The long run of nines overflows 64
// bits, does not parse and so loses even to "1".
TEST(Version, ComparesNumericPartsInTurn) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.10.0", "1.9.2", 1},  {"1.9.2", "1.10.0", -1}, {"2.0.10", "2.0.9", 1}, {"2.0.1", "2.0.10", -1},
      {"1.2", "1.2.0", 0},     {"1.2.0.1", "1.2", 1},   {"v1.3", "1.2.9", 1},  {"010.0", "9.99", 1},
      {"1.0", "1.0", 0},
      // A version that does not parse loses to one that does; two such are equal.
      {"garbage", "0.0.1", -1}, {"1.2.3", "", 1},       {"1..2", "x", 0},      {"2.x", "1.0", -1},
      {"1.2-rc1", "1.2", -1},   {"99999999999999999999999", "1", -1},
  };
  for (const auto& c : cases) {
    int got = Compare(c.a, c.b);
    // Reduced to -1, 0 or 1, since Compare promises only a sign.
    EXPECT_EQ((got > 0) - (got < 0), c.want) << c.a << " vs " << c.b;
  }
}

TEST(Version, Parse) {
  EXPECT_EQ(Parse("1.10.0"), (std::vector<uint64_t>{1, 10, 0}));
  for (const char* bad : {"", ".", "1.", ".1", "1..2", "v", "1 .2", "-1"}) EXPECT_FALSE(Parse(bad)) << bad;
}

}  // namespace
}  // namespace version
