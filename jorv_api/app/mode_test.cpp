#include "app/mode.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using models::GetJORVModeState;

// Brings the process-wide mode back to Normal with counter 0.
void reset() {
  models::UnSetJORVModeMaintenance();
  while (GetJORVModeState().mode == "Locked") models::UnSetJORVModeLocked();
  while (GetJORVModeState().threads < 0) {
    models::SetJORVModeLocked();
    models::UnSetJORVModeLocked();
  }
}

TEST(ServerMode, TransitionTable) {
  enum Call { kSetMaint, kUnsetMaint, kSetLocked, kUnsetLocked };
  struct Case {
    const char* before;
    Call call;
    const char* after;
    int threads_after;
    int result;  // -1: no result
  } cases[] = {
      {"Normal", kSetMaint, "Maintenance", 0, 1},
      {"Normal", kUnsetMaint, "Normal", 0, 1},
      {"Normal", kSetLocked, "Locked", 1, -1},
      {"Normal", kUnsetLocked, "Normal", -1, -1},
      {"Maintenance", kSetMaint, "Maintenance", 0, 1},
      {"Maintenance", kUnsetMaint, "Normal", 0, 1},
      {"Maintenance", kSetLocked, "Maintenance", 0, -1},
      {"Maintenance", kUnsetLocked, "Maintenance", 0, -1},
      {"Locked", kSetMaint, "Locked", 1, 0},
      {"Locked", kUnsetMaint, "Locked", 1, 0},
      {"Locked", kSetLocked, "Locked", 2, -1},
      {"Locked", kUnsetLocked, "Normal", 0, -1},
  };
  for (const auto& c : cases) {
    reset();
    if (std::string(c.before) == "Maintenance") models::SetJORVModeMaintenance();
    if (std::string(c.before) == "Locked") models::SetJORVModeLocked();
    int result = -1;
    switch (c.call) {
      case kSetMaint: result = models::SetJORVModeMaintenance(); break;
      case kUnsetMaint: result = models::UnSetJORVModeMaintenance(); break;
      case kSetLocked: models::SetJORVModeLocked(); break;
      case kUnsetLocked: models::UnSetJORVModeLocked(); break;
    }
    auto s = GetJORVModeState();
    EXPECT_EQ(s.mode, c.after) << c.before << " call " << c.call;
    EXPECT_EQ(s.threads, c.threads_after) << c.before << " call " << c.call;
    EXPECT_EQ(result, c.result) << c.before << " call " << c.call;
  }
  reset();
}

TEST(ServerMode, NegativeCounterIsResetByTheNextLock) {
  reset();
  models::UnSetJORVModeLocked();
  EXPECT_EQ(GetJORVModeState().threads, -1);
  models::SetJORVModeLocked();
  EXPECT_EQ(GetJORVModeState().threads, 1);
  reset();
}

TEST(ServerMode, BracketOpenedInMaintenanceDoesNotEndAnotherOperation) {
  reset();
  models::SetJORVModeMaintenance();
  auto early = std::make_unique<models::LockedMode>();
  EXPECT_FALSE(early->counted());
  models::UnSetJORVModeMaintenance();
  {
    models::LockedMode running;
    early.reset();  // the early bracket ends while the other operation still runs
    EXPECT_EQ(GetJORVModeState().mode, "Locked");
    EXPECT_FALSE(models::SetJORVModeMaintenance());
  }
  EXPECT_EQ(GetJORVModeState().mode, "Normal");
  EXPECT_TRUE(models::SetJORVModeMaintenance());
  reset();
}

TEST(ServerMode, ConcurrentBracketsCountEveryOperation) {
  reset();
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([] {
      for (int k = 0; k < 500; ++k) {
        models::LockedMode m;
        EXPECT_EQ(models::GetJORVMode(), "Locked");
      }
    });
  }
  for (auto& t : ts) t.join();
  auto s = GetJORVModeState();
  EXPECT_EQ(s.mode, "Normal");
  EXPECT_EQ(s.threads, 0);
}

}  // namespace
