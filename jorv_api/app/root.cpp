#include "app/root.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include "db/db.hpp"

namespace app {

std::chrono::system_clock::time_point Clock::Now() const { return std::chrono::system_clock::now(); }

void Clock::Pause(std::chrono::milliseconds d, std::stop_token stop) const {
  if (!stop.stop_possible()) {
    std::this_thread::sleep_for(d);
    return;
  }
  // In slices, so that a stop ends the pause within one of them.
  constexpr std::chrono::milliseconds kSlice(100);
  for (auto left = d; left.count() > 0 && !stop.stop_requested(); left -= kSlice)
    std::this_thread::sleep_for(std::min(left, kSlice));
}

const Clock& SystemClock() {
  static const Clock clock;
  return clock;
}

namespace {

std::atomic<sql::DB*> rootDB{nullptr};
std::atomic<const confs::Configuration*> rootConf{nullptr};
std::atomic<const Clock*> rootClock{nullptr};

}  // namespace

void SetRoot(const Root& root) {
  rootDB = root.db;
  rootConf = root.conf;
  rootClock = root.clock;
}

// The defaults of a process that handed nothing in. The database handle is the process's one
// (the only read of that global below the wiring); the configuration is the built-in defaults.
sql::DB& RootDB() {
  sql::DB* db = rootDB.load();
  return db ? *db : db::DBHandle;
}

const confs::Configuration& RootConf() {
  static const confs::Configuration defaults;
  const confs::Configuration* conf = rootConf.load();
  return conf ? *conf : defaults;
}

const Clock& RootClock() {
  const Clock* clock = rootClock.load();
  return clock ? *clock : SystemClock();
}

const Clock* SetRootClock(const Clock* clock) { return rootClock.exchange(clock); }

}  // namespace app
