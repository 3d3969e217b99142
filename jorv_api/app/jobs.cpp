#include "app/jobs.hpp"

namespace app {

namespace {

// Jobs that run at once, and jobs that may wait for a free slot: generous for the few jobs the
// server runs side by side, bounded so that a flood of starts cannot make threads without end.
constexpr size_t kMaxJobs = 64;
constexpr size_t kMaxWaitingJobs = 1024;

}  // namespace

base::JobPool& Jobs() {
  // A function-local static: made after the globals the jobs use, so destroyed (stopped and
  // joined) before them.
  static base::JobPool pool(kMaxJobs, kMaxWaitingJobs);
  return pool;
}

}  // namespace app
