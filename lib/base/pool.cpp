#include "base/pool.hpp"

#include <algorithm>
#include <utility>

namespace base {

namespace {
thread_local const ThreadPool* tl_pool = nullptr;
}  // namespace

ThreadPool::ThreadPool(PoolOptions opts)
    : opts_(opts), max_threads_(std::max(opts.threads, opts.max_threads)) {
  if (opts_.grow_after.count() > 0 && max_threads_ > opts_.threads)
    watcher_ = std::thread([this] { Watch(); });
}

ThreadPool::~ThreadPool() { Shutdown(); }

bool ThreadPool::TryPost(Task task) {
  std::unique_lock l(mu_);
  if (stopping_) return false;
  if (opts_.max_queue != PoolOptions::kUnbounded) {
    // Free threads and threads that may still start take their tasks at once; beyond them
    // at most max_queue tasks wait.
    size_t takers = idle_ + (max_threads_ - count_);
    if (queue_.size() >= takers + opts_.max_queue) return false;
  }
  queue_.push_back({std::move(task), std::chrono::steady_clock::now()});
  if (idle_ >= queue_.size()) {
    // Free threads that are awake (between two tasks, just started or just woken) look at the
    // queue before they sleep; a sleeper is woken only for a task they leave over.
    if (idle_ - sleepers_.size() >= queue_.size()) return true;
    Sleeper* s = sleepers_.back();
    sleepers_.pop_back();
    s->woken = true;
    // Woken after the lock is let go, so that the free thread does not wake only to wait for it.
    l.unlock();
    s->cv.notify_one();
  } else if (count_ < opts_.threads || (count_ < max_threads_ && opts_.grow_after.count() == 0)) {
    StartThreadLocked();
  } else if (count_ < max_threads_) {
    l.unlock();
    watch_cv_.notify_one();
  }
  return true;
}

void ThreadPool::StartThreadLocked() {
  ++count_;
  ++idle_;  // a new thread counts as free from the start: it takes the next task
  peak_ = std::max(peak_, count_);
  threads_.emplace_front();
  auto it = threads_.begin();
  // The new thread needs mu_ before it can look at `it`, and mu_ is held here.
  *it = std::thread([this, it] { Work(it); });
}

void ThreadPool::Work(std::list<std::thread>::iterator self) {
  tl_pool = this;
  std::unique_lock l(mu_);
  Sleeper* me;
  if (spare_sleepers_.empty()) {
    me = &sleeper_store_.emplace_back();
  } else {
    me = spare_sleepers_.back();
    spare_sleepers_.pop_back();
  }
  for (;;) {
    while (queue_.empty() && !stopping_) {
      if (count_ <= opts_.threads) {
        Sleep(l, *me, nullptr);
        continue;
      }
      if (!Sleep(l, *me, &opts_.idle_exit) && queue_.empty() && !stopping_ && count_ > opts_.threads) {
        // Retire: hand this thread to the next one that ends (or to Shutdown) for joining,
        // and join the one that ended before.
        --idle_;
        --count_;
        spare_sleepers_.push_back(me);
        std::vector<std::thread> before = std::move(exited_);
        exited_.clear();
        exited_.push_back(std::move(*self));
        threads_.erase(self);
        l.unlock();
        for (auto& t : before) t.join();
        return;
      }
    }
    if (stopping_) break;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    --idle_;
    l.unlock();
    try {
      item.task();
    } catch (...) {
      // A task answers its own failures; one that lets an exception out loses only itself.
    }
    item.task = nullptr;  // its captures end outside the lock
    l.lock();
    ++idle_;
  }
  --idle_;
  --count_;
  spare_sleepers_.push_back(me);
}

bool ThreadPool::Sleep(std::unique_lock<std::mutex>& l, Sleeper& me, const std::chrono::milliseconds* limit) {
  me.woken = false;
  sleepers_.push_back(&me);
  auto until = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
  while (!me.woken) {
    if (!limit) {
      me.cv.wait(l);
    } else if (me.cv.wait_until(l, until) == std::cv_status::timeout && !me.woken) {
      sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), &me));
      return false;
    }
  }
  return true;
}

void ThreadPool::Watch() {
  std::unique_lock l(mu_);
  while (!stopping_) {
    if (queue_.size() <= idle_ || count_ >= max_threads_) {
      watch_cv_.wait(l);
      continue;
    }
    // The first idle_ tasks go to the free threads; the rest wait behind busy ones.
    auto now = std::chrono::steady_clock::now();
    size_t late = 0;
    for (size_t i = idle_; i < queue_.size() && now - queue_[i].queued_at >= opts_.grow_after; ++i) ++late;
    late = std::min(late, max_threads_ - count_);
    for (size_t i = 0; i < late; ++i) StartThreadLocked();
    if (late == 0) watch_cv_.wait_until(l, queue_[idle_].queued_at + opts_.grow_after);
  }
}

void ThreadPool::Shutdown() {
  std::lock_guard once(shutdown_mu_);
  std::deque<Item> dropped;
  {
    std::lock_guard l(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    for (Sleeper* s : sleepers_) {
      s->woken = true;
      s->cv.notify_one();
    }
    sleepers_.clear();
  }
  watch_cv_.notify_all();
  dropped.clear();
  if (watcher_.joinable()) watcher_.join();
  std::list<std::thread> running;
  std::vector<std::thread> ended;
  {
    std::lock_guard l(mu_);
    running.swap(threads_);
    ended.swap(exited_);
  }
  for (auto& t : running) t.join();
  for (auto& t : ended) t.join();
}

bool ThreadPool::InPool() const { return tl_pool == this; }

ThreadPool::Stats ThreadPool::GetStats() const {
  std::lock_guard l(mu_);
  Stats s;
  s.threads = count_;
  s.busy = count_ - idle_;
  s.queued = queue_.size();
  s.peak_threads = peak_;
  return s;
}

// ---- JobPool ----

namespace {
PoolOptions JobPoolOptions(size_t max_jobs, size_t max_queue) {
  PoolOptions o;
  o.threads = 0;
  o.max_threads = max_jobs;
  o.max_queue = max_queue;
  o.idle_exit = std::chrono::seconds(1);
  return o;
}
}  // namespace

JobPool::JobPool(size_t max_jobs, size_t max_queue) : pool_(JobPoolOptions(max_jobs, max_queue)) {}

JobPool::~JobPool() { Stop(); }

bool JobPool::Start(Job job) {
  if (stop_.stop_requested()) return false;
  return pool_.TryPost([token = stop_.get_token(), job = std::move(job)] { job(token); });
}

void JobPool::Stop() {
  stop_.request_stop();
  pool_.Shutdown();
}

size_t JobPool::Running() const { return pool_.GetStats().busy; }

}  // namespace base
