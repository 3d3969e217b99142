// Bounded thread pools: a task pool that grows while its threads are blocked, and a job pool
// for long jobs that are asked to stop and joined at exit.
//
// No thread of either pool outlives its pool object: destruction stops taking work, drops
// what is still queued, lets running work end and joins every thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace base {

struct PoolOptions {
  // Threads that stay once started (they are started as work arrives).
  size_t threads = 1;
  // Upper bound of threads; below `threads` it counts as `threads` (a fixed-size pool).
  size_t max_threads = 0;
  // Tasks that may wait beyond the threads that are free or may still be started; a post
  // beyond it is refused. kUnbounded: no bound.
  static constexpr size_t kUnbounded = static_cast<size_t>(-1);
  size_t max_queue = kUnbounded;
  // With every thread busy, another thread is started for a task that has waited this long
  // (0: at once). A task that waits this long while no thread is free is taken to wait behind
  // blocked threads (a database, a peer); a short burst of CPU-bound tasks is absorbed by the
  // threads already there and does not make more threads runnable than there are cores.
  std::chrono::milliseconds grow_after{0};
  // A thread beyond `threads` ends after this long without work.
  std::chrono::milliseconds idle_exit{5000};
};

class ThreadPool {
 public:
  using Task = std::function<void()>;

  explicit ThreadPool(PoolOptions opts);
  ~ThreadPool();  // Shutdown()
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues a task; false (the task is dropped) when the queue is full or the pool shut down.
  bool TryPost(Task task);

  // Takes no more tasks, drops the queued ones (destroying them on this thread), waits for
  // running tasks and joins every thread. Idempotent. Not to be called from a pool thread.
  void Shutdown();

  // Whether the calling thread is one of this pool's.
  bool InPool() const;

  struct Stats {
    size_t threads = 0;  // started and not ended
    size_t busy = 0;     // running a task
    size_t queued = 0;   // not yet taken by a thread
    size_t peak_threads = 0;
  };
  Stats GetStats() const;

 private:
  struct Sleeper;
  struct Item {
    Task task;
    std::chrono::steady_clock::time_point queued_at;
  };

  void StartThreadLocked();  // mu_ held
  void Work(std::list<std::thread>::iterator self);
  void Watch();
  void JoinExitedLocked(std::unique_lock<std::mutex>& l);
  // Sleeps until a post or the shutdown wakes this thread (true), or until `limit` when it
  // has one (false, and no longer counted asleep). mu_ held.
  bool Sleep(std::unique_lock<std::mutex>& l, Sleeper& me, const std::chrono::milliseconds* limit);

  const PoolOptions opts_;
  const size_t max_threads_;
  std::mutex shutdown_mu_;
  mutable std::mutex mu_;
  // A thread asleep for want of work. The most recent sleeper is woken first: it is the one
  // whose CPU is likeliest still awake and whose caches still hold the work, so waking it costs
  // the poster least.
  struct Sleeper {
    std::condition_variable cv;
    bool woken = false;  // taken off `sleepers_` by a post or by the shutdown
  };
  std::vector<Sleeper*> sleepers_;  // asleep, the most recent last
  // Every thread's sleeper lives as long as the pool (a thread that ends leaves its own for
  // the next one), so that a post may wake one after it has let go of the lock.
  std::list<Sleeper> sleeper_store_;
  std::vector<Sleeper*> spare_sleepers_;
  std::condition_variable watch_cv_;  // wakes the watcher
  std::deque<Item> queue_;
  std::list<std::thread> threads_;    // running workers
  std::vector<std::thread> exited_;   // ended workers, to be joined
  std::thread watcher_;               // starts threads behind blocked ones (grow_after > 0)
  size_t count_ = 0;  // workers started and not ended
  size_t idle_ = 0;   // workers not running a task
  size_t peak_ = 0;
  bool stopping_ = false;
};

// Long jobs (syncs, moves, backups): each runs on a thread of its own, at most `max_jobs` at
// once, and gets a stop token. Destruction asks every running job to stop, drops the jobs
// not yet started and joins.
class JobPool {
 public:
  using Job = std::function<void(std::stop_token)>;

  // `max_queue`: jobs that may wait for a free slot (0: none wait; a start beyond
  // `max_jobs` running is refused).
  explicit JobPool(size_t max_jobs, size_t max_queue = 0);
  ~JobPool();
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;

  // false when the pool is full or stopping (the job is dropped).
  bool Start(Job job);
  // Asks running jobs to stop, refuses new ones, drops waiting ones and joins. Idempotent.
  void Stop();
  size_t Running() const;
  // The token every job gets: stop is requested on it once Stop() begins.
  std::stop_token StopToken() const { return stop_.get_token(); }

 private:
  std::stop_source stop_;
  ThreadPool pool_;
};

}  // namespace base
