// The server's long jobs (start-up accounts, recounts, and the syncs, moves and backups that
// come with their subsystems) run on one bounded job pool. Each job gets a stop token; at exit
// the pool asks every job to stop and joins them, before the globals they use are destroyed.
#pragma once

#include <functional>
#include <stop_token>

#include "base/pool.hpp"

namespace app {

class Context;

// The process's job pool, made on first use.
base::JobPool& Jobs();

// Runs `work` on the job pool with a context of its own: the caller's request ID, user and
// database, and a copy of its configuration (the caller's may not outlive the job), so that the
// job logs under the request that started it. False when the pool takes no more jobs.
bool StartJob(const Context& ctx, std::function<void(Context&, std::stop_token)> work);

}  // namespace app
