/*
 * Checks that a key gives the same entry at each lookup and another key a different one, also when
 * sixteen threads ask for a new key at once.
 */
#include "base/keyed_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(KeyedMutex, OneLockPerKeyStableAcrossCalls) {
  base::KeyedMutex<int> m;
  std::mutex* a = &m[1];
  EXPECT_EQ(a, &m[1]);
  EXPECT_NE(a, &m[2]);
  // A held lock of one key does not block another key.
  std::lock_guard<std::mutex> g(m[1]);
  EXPECT_TRUE(m[2].try_lock());
  m[2].unlock();
  EXPECT_FALSE(m[1].try_lock());
}

TEST(KeyedMutex, ConcurrentFirstUseGivesOneEntry) {
  base::PerKey<std::string, std::atomic<int>> m;
  std::vector<std::thread> ts;
  std::vector<std::atomic<int>*> seen(16);
  // Each thread writes its own slot, so the vector needs no lock.
  for (int i = 0; i < 16; ++i) ts.emplace_back([&, i] { seen[i] = &m["k"]; ++*seen[i]; });
  for (auto& t : ts) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(m["k"].load(), 16);
}

}  // namespace
