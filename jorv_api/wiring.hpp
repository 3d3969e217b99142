// The one place where the server's parts are put together. The lower layers reach the higher
// ones only through what is handed in here: the configuration, the database handle and the clock
// every context is made with; the pulls and the scheduler's tasks by name; the hooks through
// which the cluster code reaches the subsystems above it; the upload hooks; and the routes.
#pragma once

#include "base/error.hpp"
#include "web/web.hpp"

namespace wiring {

// Hands the loaded configuration, the open database and the system clock to every context (and
// the configuration to the sealing of stored secrets, for its key files), then registers the
// pulls, the scheduler's tasks, the subsystems' hooks and the upload hooks. Once at start, after
// the configuration is read and the database is open, before the scheduler or any other job
// starts.
void Parts();

// The pulls of the asset sync, by the names the scheduler runs them under (tests and tools that
// run a sync without the whole server register them the same way).
void Pulls();

// The routes and the middleware chain under `root`: the REST part under "/api", the upload mounts
// beside it, the consoles under "/ws". Fails with the reason the upload mounts could not be made.
base::Error Routes(web::Router& root);

}  // namespace wiring
