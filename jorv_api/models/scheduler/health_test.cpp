/*
 * Checks the record builders of the disk, memory and CPU checks around the 90 % threshold, without
 * measuring the machine. Each table row gives an input with the percentage shown and the status
 * expected, and the same uses go through both RamRecord and CPURecord.
 */
#include "models/scheduler/health.hpp"

#include <gtest/gtest.h>

namespace models {
namespace {

TEST(HealthRecords, ThresholdsOfTheResourceChecks) {
  const uint64_t gib = 1ull << 30;
  struct Disk {
    uint64_t total, available;
    uint64_t pct;
    const char* status;
  } disks[] = {
      {1000 * gib, 96 * gib, 90, "error"},   // 90.4 % used: shown as 90, above 90
      {1000 * gib, 100 * gib, 90, "ok"},     // exactly 90 %
      {1000 * gib, 1000 * gib, 0, "ok"},
      {1000 * gib, 0, 100, "error"},
  };
  for (const auto& d : disks) {
    auto r = RootDiskRecord(d.total, d.available);
    EXPECT_EQ(r.UsagePercentage, d.pct) << d.available;
    EXPECT_EQ(r.Status, d.status) << d.available;
    EXPECT_DOUBLE_EQ(r.TotalSizeGbs, 1000.0);
  }
  // Memory and CPU are judged on the whole number shown: 90.9 is cut to 90 and stays "ok". The
  // disk table differs, as its 90.4 % is an error though shown as 90.
  struct Use {
    double pct;
    uint64_t shown;
    const char* status;
  } uses[] = {{90.9, 90, "ok"}, {91.0, 91, "error"}, {0, 0, "ok"}, {100, 100, "error"}};
  for (const auto& u : uses) {
    auto ram = RamRecord(u.pct, 8 * gib);
    EXPECT_EQ(ram.UsagePercentage, u.shown) << u.pct;
    EXPECT_EQ(ram.Status, u.status) << u.pct;
    EXPECT_DOUBLE_EQ(ram.TotalSizeGbs, 8.0);
    auto cpu = CPURecord(u.pct, 4);
    EXPECT_EQ(cpu.UsagePercentage, u.shown) << u.pct;
    EXPECT_EQ(cpu.Status, u.status) << u.pct;
    EXPECT_EQ(cpu.TotalCores, 4u);
  }
}

}  // namespace
}  // namespace models
