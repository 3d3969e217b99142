// A call that would wait for itself for ever when its code is wrong (an operation that keeps a
// cluster's lock while it calls one that takes the lock too): the test fails instead of hanging
// until the runner's timeout.
//
//   auto [ok, err] = peer::testing::Bounded([&] { return DeleteCluster(*ctx, id); },
//                                           "the deletion kept the cluster's lock for the detach");
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace peer::testing {

// Runs f on a thread of its own and answers its result. A call that has not ended after a
// minute (a sound one ends in seconds) is stuck: the failure is reported, the thread is left
// waiting (a call that waits for itself never wakes to touch the test's state again) and an
// empty result is answered, so that the test goes on to its teardown.
template <class F>
auto Bounded(F f, const char* whenStuck) -> decltype(f()) {
  using R = decltype(f());
  std::packaged_task<R()> task(std::move(f));
  auto done = task.get_future();
  std::thread t(std::move(task));
  if (done.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
    ADD_FAILURE() << "stuck: " << whenStuck;
    t.detach();
    return R();
  }
  t.join();
  return done.get();
}

}  // namespace peer::testing
