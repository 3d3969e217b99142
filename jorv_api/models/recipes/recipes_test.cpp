#include "models/recipes/recipes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/localzone.hpp"

namespace models {
namespace {

TEST(RecipeAddresses, InternalNetworksAndWhatIsNoAddressNeverCount) {
  struct Case {
    std::vector<std::string> ips;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"", "11.1.1.4", "11.1.2.9", "11.1.1.0", "11.1.2.255"}, ""},
      {{"11.1.1.4", "192.168.1.7", "10.0.0.2"}, "192.168.1.7"},
      // Addresses that merely hold the networks' text are usable.
      {{"10.11.1.15"}, "10.11.1.15"},
      {{"111.1.1.5"}, "111.1.1.5"},
      {{"11.1.10.3"}, "11.1.10.3"},
      {{"11.1.3.1"}, "11.1.3.1"},
      {{"211.1.2.7"}, "211.1.2.7"},
      {{"::ffff:11.1.2.3", "fd00::11:1:1"}, "fd00::11:1:1"},
      // Text that is no address is never taken for one.
      {{"11.1.1", "10.0.0.256", " 10.0.0.2", "10.0.0.2/24", "host"}, ""},
      {{"10.0.0.2"}, "10.0.0.2"},
  };
  for (const auto& c : cases) EXPECT_EQ(usableAddress(c.ips), c.want);
}

TEST(RecipeExecutionDate, FractionWithoutTrailingZerosAndTheZone) {
  setenv("TZ", "UTC", 1);
  tzset();
  using namespace std::chrono;
  sql::Time t = sys_days{2026y / 3 / 4} + hours(5) + minutes(6) + seconds(7);
  EXPECT_EQ(ExecutionDate(t), "2026-03-04 05:06:07 +0000 UTC");
  EXPECT_EQ(ExecutionDate(t + milliseconds(120)), "2026-03-04 05:06:07.12 +0000 UTC");
  EXPECT_EQ(ExecutionDate(t + nanoseconds(5)), "2026-03-04 05:06:07.000000005 +0000 UTC");
  // A zone set for the server while it runs is the one shown, not the host's.
  auto [z, err] = base::localzone::Load("Asia/Kolkata");
  ASSERT_FALSE(err);
  base::localzone::SetCurrent(z);
  EXPECT_EQ(ExecutionDate(t), "2026-03-04 10:36:07 +0530 IST");
  base::localzone::SetCurrent(nullptr);
}

quenlorRecipe target(uint32_t id) {
  quenlorRecipe t;
  t.RecipeID = id;
  return t;
}

// Runs hand their targets over one at a time; the queue closes once every counted run has
// ended, whether it handed a target over or not, and the collector sees each target once.
TEST(SingleRunQueue, EveryHandedTargetIsTakenAndTheQueueClosesAfterTheLastRun) {
  SingleRun q;
  const int runs = 8;
  for (int i = 0; i < runs + 1; ++i) q.Add();  // the runs and the request itself
  std::vector<std::thread> threads;
  std::atomic<int> handed{0};
  for (int i = 0; i < runs; ++i) {
    threads.emplace_back([&, i] {
      // Every third run fails before its hand-over.
      if (i % 3 != 0 && q.Put(target(i))) ++handed;
      q.Done();
    });
  }
  std::thread closer([&] { q.CloseWhenDone(); });
  std::vector<uint32_t> taken;
  std::thread collector([&] {
    while (auto t = q.Take()) taken.push_back(t->RecipeID);
  });
  q.Done();  // the request has started every run
  for (auto& t : threads) t.join();
  closer.join();
  collector.join();
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(taken, (std::vector<uint32_t>{1, 2, 4, 5, 7}));
  EXPECT_EQ(handed.load(), 5);
}

TEST(SingleRunQueue, AHandOverToAClosedQueueIsRefused) {
  SingleRun q;
  q.Add();
  std::thread waiting([&] { EXPECT_FALSE(q.Put(target(1))); });
  // No collector ever takes it: closing the queue releases the waiting run.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  q.Close();
  waiting.join();
  EXPECT_FALSE(q.Take().has_value());
  EXPECT_FALSE(q.Put(target(2)));
}

}  // namespace
}  // namespace models
