/*
 * Checks the pools through their public calls, with lambdas as tasks. A gate or a semaphore holds
 * tasks in the running state while the test compares the pool's counters with the numbers its
 * options allow. States that settle a moment later on another thread are polled with a deadline
 * instead of being read once. Short fixed sleeps give an unwanted thread time to show itself.
 */
#include "base/pool.hpp"
#include "base/test_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <semaphore>
#include <thread>

namespace {

using namespace std::chrono_literals;

using base::testing::Gate;

// Tests `f` at least once, then about every 2 ms, and gives up at the first failed test past the
// deadline. A steady clock keeps the limit unaffected by changes of the system time.
template <typename F>
bool Eventually(F f, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Leaves `max_threads` at 0, which counts as `threads`, so the pool cannot grow.
base::PoolOptions Fixed(size_t n, size_t queue = base::PoolOptions::kUnbounded) {
  base::PoolOptions o;
  o.threads = n;
  o.max_queue = queue;
  return o;
}

TEST(ThreadPool, AFixedPoolRunsAtMostItsThreadsAndBoundsItsQueue) {
  base::ThreadPool pool(Fixed(2, 3));
  Gate gate;
  // Two threads plus a queue of three take exactly five tasks. The bound also counts threads that
  // may still be started, so the loop need not wait for the first two to run.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.TryPost([&] { gate.Wait(); })) << i;
  EXPECT_FALSE(pool.TryPost([] {})) << "two running and three waiting fill the pool";
  ASSERT_TRUE(gate.Holding(2));
  // Holding(2) only proves that at least two tasks run; the pause lets a third reach the gate if
  // the pool started one.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(gate.Waiting(), 2);
  auto s = pool.GetStats();
  EXPECT_EQ(s.threads, 2u);
  EXPECT_EQ(s.busy, 2u);
  EXPECT_EQ(s.queued, 3u);
  gate.Open();
  // Nothing posts any more, so `queued` stays 0 once it gets there, and the two separate snapshots
  // cannot mislead.
  EXPECT_TRUE(Eventually([&] { return pool.GetStats().queued == 0 && pool.GetStats().busy == 0; }));
  EXPECT_TRUE(pool.TryPost([] {}));
  EXPECT_EQ(pool.GetStats().peak_threads, 2u);
}

TEST(ThreadPool, GrowsBehindBlockedThreadsUpToItsBound) {
  base::PoolOptions o;
  o.threads = 2;
  o.max_threads = 6;
  o.grow_after = 5ms;
  base::ThreadPool pool(o);
  Gate gate;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(pool.TryPost([&] { gate.Wait(); }));
  // Every task beyond the first two waits behind blocked threads, so threads are added,
  // but never more than six.
  ASSERT_TRUE(gate.Holding(6));
  // Six times `grow_after`: a seventh thread would have been started for the two tasks still
  // queued.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(gate.Waiting(), 6);
  EXPECT_EQ(pool.GetStats().threads, 6u);
  EXPECT_EQ(pool.GetStats().queued, 2u);
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return pool.GetStats().busy == 0; }));
}

TEST(ThreadPool, AShortBurstIsAbsorbedWithoutNewThreads) {
  base::PoolOptions o;
  o.threads = 2;
  o.max_threads = 16;
  o.grow_after = 2s;  // far beyond the burst
  base::ThreadPool pool(o);
  std::atomic<int> done{0};
  // Ten tasks of 5 ms on two threads need about 25 ms, so no task waits anywhere near 2 s. The
  // peak is checked below because it would also show a thread that had since ended.
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(pool.TryPost([&] {
      std::this_thread::sleep_for(5ms);
      ++done;
    }));
  EXPECT_TRUE(Eventually([&] { return done == 10; }));
  EXPECT_EQ(pool.GetStats().peak_threads, 2u);
}

TEST(ThreadPool, TasksPostedWhileThreadsFinishOrSleepAreAllRun) {
  base::ThreadPool pool(Fixed(2));
  // One poster that waits for each task before the next, with gaps around the time a thread
  // takes to fall asleep after a task: posts meet threads still awake and threads asleep. A
  // task left with no thread awake for it would wait for ever: nothing else posts.
  unsigned seed = 1;
  for (int i = 0; i < 5000; ++i) {
    std::binary_semaphore ran{0};
    ASSERT_TRUE(pool.TryPost([&] { ran.release(); }));
    ASSERT_TRUE(ran.try_acquire_for(5s)) << "task " << i << " was never run";
    // A fixed seed gives the same gaps in each run, from 0 to 39 microseconds; the first is 38.
    // Unsigned arithmetic may wrap here without harm.
    seed = seed * 1103515245 + 12345;
    auto end = std::chrono::steady_clock::now() + std::chrono::microseconds((seed >> 16) % 40);
    // Spins, since a sleep this short would usually last much longer than asked.
    while (std::chrono::steady_clock::now() < end) {
    }
  }
}

TEST(ThreadPool, APostWakesTheThreadThatFellAsleepLast) {
  base::ThreadPool pool(Fixed(3));
  // One semaphore for each task lets the test end them in an order of its choice.
  std::binary_semaphore go[3] = {std::binary_semaphore{0}, std::binary_semaphore{0}, std::binary_semaphore{0}};
  std::thread::id ran_by[3];
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(pool.TryPost([&, i] {
      ran_by[i] = std::this_thread::get_id();
      go[i].acquire();
    }));
  ASSERT_TRUE(Eventually([&] { return pool.GetStats().busy == 3; }));
  // Let go in the order 2, 0, 1: a thread counts as free only once it sleeps.
  for (size_t i : {2u, 0u, 1u}) {
    // Read before the release, so the wait below sees the count fall by one: 3 to 2, 2 to 1, 1 to
    // 0. Without that wait the threads could fall asleep in another order.
    size_t busy = pool.GetStats().busy;
    go[i].release();
    ASSERT_TRUE(Eventually([&] { return pool.GetStats().busy == busy - 1; }));
  }
  std::promise<std::thread::id> next;
  ASSERT_TRUE(pool.TryPost([&] { next.set_value(std::this_thread::get_id()); }));
  auto f = next.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  // Task 1 was let go last, so its thread is the most recent sleeper.
  EXPECT_EQ(f.get(), ran_by[1]);
}

TEST(ThreadPool, ExtraThreadsRetireWhenIdle) {
  base::PoolOptions o;
  o.threads = 1;
  o.max_threads = 4;
  // `grow_after` stays 0, so each task that finds no free thread gets a new one at once, and four
  // tasks make four threads.
  o.idle_exit = 30ms;
  base::ThreadPool pool(o);
  Gate gate;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.TryPost([&] { gate.Wait(); }));
  ASSERT_TRUE(gate.Holding(4));
  EXPECT_EQ(pool.GetStats().threads, 4u);
  gate.Open();
  EXPECT_TRUE(Eventually([&] { return pool.GetStats().threads == 1; }));
  // The pool still works after threads came and went.
  std::promise<void> ran;
  ASSERT_TRUE(pool.TryPost([&] { ran.set_value(); }));
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
}

TEST(ThreadPool, ShutdownDropsQueuedTasksWaitsForRunningOnesAndRefusesNewOnes) {
  auto pool = std::make_unique<base::ThreadPool>(Fixed(1));
  std::binary_semaphore started{0}, release{0};
  std::atomic<bool> first_done{false}, second_ran{false};
  // The test holds one reference and the queued task another; a count of 1 shows that the task was
  // destroyed.
  auto token = std::make_shared<int>(0);
  ASSERT_TRUE(pool->TryPost([&] {
    started.release();
    release.acquire();
    first_done = true;
  }));
  ASSERT_TRUE(pool->TryPost([&, token] { second_ran = true; }));
  // Shutdown must find the first task running, or it could drop that one as well.
  started.acquire();
  // Shutdown blocks until the running task ends, and that task waits for this thread's release, so
  // it needs a thread of its own.
  std::thread stopper([&] { pool->Shutdown(); });
  // The queued task is dropped (its captures released) before the running one ends.
  EXPECT_TRUE(Eventually([&] { return token.use_count() == 1; }));
  EXPECT_FALSE(pool->TryPost([] {}));
  release.release();
  stopper.join();
  EXPECT_TRUE(first_done);
  EXPECT_FALSE(second_ran);
  EXPECT_EQ(pool->GetStats().threads, 0u);
  pool.reset();  // a second shutdown is harmless
}

TEST(ThreadPool, KnowsItsOwnThreadsAndSurvivesAThrowingTask) {
  base::ThreadPool pool(Fixed(1));
  EXPECT_FALSE(pool.InPool());
  ASSERT_TRUE(pool.TryPost([] { throw std::runtime_error("lost"); }));
  std::promise<bool> inside;
  // With a single thread, this task can only run if the pool goes on after the exception.
  ASSERT_TRUE(pool.TryPost([&] { inside.set_value(pool.InPool()); }));
  auto f = inside.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(JobPool, BoundsRunningAndWaitingJobs) {
  base::JobPool jobs(2, 1);
  Gate gate;
  std::atomic<int> ran{0};
  auto job = [&](std::stop_token) {
    ++ran;
    gate.Wait();
  };
  EXPECT_TRUE(jobs.Start(job));
  EXPECT_TRUE(jobs.Start(job));
  EXPECT_TRUE(jobs.Start(job));  // waits for a slot
  EXPECT_FALSE(jobs.Start(job));
  ASSERT_TRUE(gate.Holding(2));
  EXPECT_EQ(jobs.Running(), 2u);
  gate.Open();
  // `ran` is tested first: once all three have started, a running count of 0 means that they have
  // ended.
  EXPECT_TRUE(Eventually([&] { return ran == 3 && jobs.Running() == 0; }));
}

TEST(JobPool, DestructionStopsEveryJobAndJoinsIt) {
  std::atomic<int> running{0}, stopped{0};
  {
    base::JobPool jobs(3);
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(jobs.Start([&](std::stop_token st) {
        ++running;
        while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(20ms);  // ends well after the request: the join must wait
        ++stopped;
      }));
    // A job still waiting at destruction would be dropped, and `stopped` would fall short of 3.
    ASSERT_TRUE(Eventually([&] { return running == 3; }));
    EXPECT_EQ(stopped, 0);
  }
  EXPECT_EQ(stopped, 3);
}

TEST(JobPool, StopRefusesNewJobs) {
  base::JobPool jobs(1);
  jobs.Stop();
  EXPECT_FALSE(jobs.Start([](std::stop_token) {}));
}

}  // namespace
