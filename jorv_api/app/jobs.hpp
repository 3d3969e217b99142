// The server's long jobs (start-up accounts, recounts, and the syncs, moves and backups that
// come with their subsystems) run on one bounded job pool. Each job gets a stop token; at exit
// the pool asks every job to stop and joins them, before the globals they use are destroyed.
#pragma once

#include "base/pool.hpp"

namespace app {

// The process's job pool, made on first use.
base::JobPool& Jobs();

}  // namespace app
