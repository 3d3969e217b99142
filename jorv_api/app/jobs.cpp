#include "app/jobs.hpp"

#include <memory>

#include "app/context.hpp"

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

bool StartJob(const Context& ctx, std::function<void(Context&, std::stop_token)> work) {
  auto conf = std::make_shared<const confs::Configuration>(ctx.Conf());
  uxlog::RequestLog log(ctx.GetRequestID(), ctx.GetLoggedInUser());
  sql::DB* database = &ctx.DB();
  return Jobs().Start([conf, log, database, work = std::move(work)](std::stop_token stop) {
    Context job(log, *database, *conf);
    work(job, stop);
  });
}

}  // namespace app
