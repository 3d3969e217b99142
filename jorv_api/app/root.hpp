// The process's parts that every context is made with: the database handle, the configuration
// and the clock. The server's wiring (wiring.cpp) hands them in once at start with SetRoot;
// Context::Job and the request contexts are made with them, and code with no context at hand
// reads them here rather than from the globals they came from.
#pragma once

#include <chrono>
#include <stop_token>

#include "confs/confs.hpp"
#include "sql/sql.hpp"

namespace app {

// What the waits of the jobs and pulls take as now, and how they pause. The server runs on
// SystemClock(); a test hands in one whose pauses return at once (app/test_clock.hpp).
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const;
  // Sleeps `d`, or less when `stop` is requested meanwhile.
  virtual void Pause(std::chrono::milliseconds d, std::stop_token stop = {}) const;
};
const Clock& SystemClock();

struct Root {
  sql::DB* db = nullptr;
  const confs::Configuration* conf = nullptr;
  const Clock* clock = nullptr;
};
// Hands the parts in; once at start, before any request or job. Until then the process's
// database handle, the built-in configuration defaults and the system clock stand in (the unit
// tests' main hands in the configuration they set, as the server's wiring does).
void SetRoot(const Root& root);
sql::DB& RootDB();
const confs::Configuration& RootConf();
const Clock& RootClock();
// Replaces the clock (tests); returns the one before.
const Clock* SetRootClock(const Clock* clock);

}  // namespace app
