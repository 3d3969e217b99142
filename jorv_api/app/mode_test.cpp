/*
 * Checks the mode's transitions, its counter and the LockedMode bracket, alone and across threads.
 * The mode belongs to the whole process, so each test begins from reset() and ends at Normal with
 * a count of 0, which keeps the order of the tests from mattering.
 */
#include "app/mode.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using app::GetJORVModeState;

// Brings the process-wide mode back to Normal with counter 0.
void reset() {
  // Maintenance must be left first: lock and unlock calls change nothing in that mode, so with a
  // negative count the last loop would never end.
  app::UnSetJORVModeMaintenance();
  while (GetJORVModeState().mode == "Locked") app::UnSetJORVModeLocked();
  while (GetJORVModeState().threads < 0) {
    // From a count of -1, the lock sets it to 1 and the release brings it to 0.
    app::SetJORVModeLocked();
    app::UnSetJORVModeLocked();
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
    if (std::string(c.before) == "Maintenance") app::SetJORVModeMaintenance();
    // Starts these rows at a count of 1, so one more lock gives 2 and one release gives 0 and
    // Normal.
    if (std::string(c.before) == "Locked") app::SetJORVModeLocked();
    int result = -1;
    switch (c.call) {
      case kSetMaint: result = app::SetJORVModeMaintenance(); break;
      case kUnsetMaint: result = app::UnSetJORVModeMaintenance(); break;
      case kSetLocked: app::SetJORVModeLocked(); break;
      case kUnsetLocked: app::UnSetJORVModeLocked(); break;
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
  app::UnSetJORVModeLocked();
  EXPECT_EQ(GetJORVModeState().threads, -1);
  app::SetJORVModeLocked();
  EXPECT_EQ(GetJORVModeState().threads, 1);
  reset();
}

TEST(ServerMode, BracketOpenedInMaintenanceDoesNotEndAnotherOperation) {
  reset();
  app::SetJORVModeMaintenance();
  // Held by pointer so that it can end before a bracket opened after it, which scope order would
  // not allow.
  auto early = std::make_unique<app::LockedMode>();
  EXPECT_FALSE(early->counted());
  app::UnSetJORVModeMaintenance();
  {
    app::LockedMode running;
    early.reset();  // the early bracket ends while the other operation still runs
    // Had the early bracket released a count, the running one's 1 would have dropped to 0 and the
    // mode to Normal.
    EXPECT_EQ(GetJORVModeState().mode, "Locked");
    EXPECT_FALSE(app::SetJORVModeMaintenance());
  }
  EXPECT_EQ(GetJORVModeState().mode, "Normal");
  EXPECT_TRUE(app::SetJORVModeMaintenance());
  reset();
}

TEST(ServerMode, ConcurrentBracketsCountEveryOperation) {
  reset();
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([] {
      for (int k = 0; k < 500; ++k) {
        app::LockedMode m;
        // Other threads enter and leave meanwhile, but this thread's own count keeps the total at
        // 1 or more, so the mode cannot leave Locked here.
        EXPECT_EQ(app::GetJORVMode(), "Locked");
      }
    });
  }
  for (auto& t : ts) t.join();
  auto s = GetJORVModeState();
  EXPECT_EQ(s.mode, "Normal");
  EXPECT_EQ(s.threads, 0);
}

}  // namespace
