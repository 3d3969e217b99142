// A clock for unit tests: while it lives it is the process's clock, and so every context's
// Clock(). Now() is what the test's `now` gives (the system's time without one), and a pause
// calls the test's `pause` instead of sleeping (sleeps as the system clock does without one).
//
//   app::TestClock clock;  // a member of the fixture
//   clock.pause = [this](std::chrono::milliseconds) { ++pauses_; };
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

#include "app/root.hpp"

namespace app {

class TestClock : public Clock {
 public:
  TestClock() : saved_(SetRootClock(this)) {}
  ~TestClock() override { SetRootClock(saved_); }
  TestClock(const TestClock&) = delete;
  TestClock& operator=(const TestClock&) = delete;

  std::function<std::chrono::system_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> pause;

  std::chrono::system_clock::time_point Now() const override { return now ? now() : Clock::Now(); }
  void Pause(std::chrono::milliseconds d, std::stop_token stop) const override {
    if (pause)
      pause(d);
    else
      Clock::Pause(d, stop);
  }

 private:
  const Clock* saved_;
};

}  // namespace app
