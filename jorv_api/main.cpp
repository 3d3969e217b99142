// jorv_api: start-up of the management server.
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "app/client.hpp"
#include "app/cookie.hpp"
#include "app/jobs.hpp"
#include "confs/confs.hpp"
#include "db/db.hpp"
#include "log/uxlog.hpp"
#include "models/scheduler/scheduler.hpp"
#include "mycrypto/random.hpp"
#include "web/web.hpp"
#include "wiring.hpp"

#ifndef JORV_BUILD_TIME
#define JORV_BUILD_TIME "-"
#endif
#ifndef JORV_BRANCH
#define JORV_BRANCH "-"
#endif
#ifndef JORV_COMMIT
#define JORV_COMMIT "-"
#endif
#ifndef JORV_DIRTY
#define JORV_DIRTY "-"
#endif

namespace {

const std::string BuildTime = JORV_BUILD_TIME;
const std::string BranchName = JORV_BRANCH;
const std::string CommitHash = JORV_COMMIT;
const std::string DirtyFiles = JORV_DIRTY;

// The listening port: PORT when set and not empty, else the configured port.
std::string ListenPort() {
  const char* env = getenv("PORT");
  if (env && *env) return env;
  return std::to_string(confs::Conf.ServerPort);
}

}  // namespace

int main() {
  // SIGTERM and SIGINT end the server in order (see below); they are blocked here, before any
  // thread starts, so that every thread inherits the mask and only the waiting thread takes them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGUSR1);  // the server ended by itself: the waiting thread may go
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // 1. Configuration, read once.
  confs::Load();
  // 2. The process logger on standard error.
  uxlog::Init();

  // 3. Database: the .env file, the connection and the migration of every table.
  // [db start-up]
  db::Start(confs::Conf);
  // The configuration, the database and the clock handed to every context; the pulls, tasks
  // and hooks registered.
  wiring::Parts();

  // 4. Random seed and the authentication keys (session-cookie key, token secret).
  // [auth keys]
  mycrypto::SeedGeneralRandom(static_cast<uint64_t>(std::time(nullptr)));
  app::InitSessionKey();
  app::InitTokenSecret();
  // The per-user tokens are signed with token_password. An empty key would sign them with
  // nothing, so this run draws a key of its own (and says so: the tokens then change at each
  // start until the key is set).
  if (const char* key = getenv("token_password"); !key || !*key) {
    uxlog::Error("token_password is not set: the per-user tokens are signed with a key drawn for this run.");
    setenv("token_password", mycrypto::RandSeq(30).c_str(), 1);
  }

  // [scheduler] The start-up tasks (the default super administrator and the controller service
  // account first) and then the periodic jobs, on a task of their own while the server starts.
  models::StartScheduler();

  uxlog::RequestLog startup("jorv2-startup", "");
  startup.Info("Starting JORV...");
  startup.Info("Built  @" + BuildTime);
  startup.Info("Branch $" + BranchName);
  startup.Info("Commit #" + CommitHash);
  startup.Info("DirtyFiles *" + DirtyFiles);

  web::Router root;
  // The middleware chain, the routes and the upload mounts.
  if (base::Error err = wiring::Routes(root)) {
    uxlog::Errorf("Unable to create handler: %s", err);
    std::abort();
  }

  std::string port = ListenPort();
  startup.Info("Start JORV API at  :" + port);

  web::ServerOptions opts;
  // Time limits, the connection cap and the accept pause keep web::ServerOptions' defaults
  // (10 s head, 30 s per body read, 60 s idle, 10,000 connections, 100 ms); paths no route
  // serves (404, the WebSocket upgrades) need no body beyond a small JSON one either.
  opts.max_body = 1u << 20;
  // The caller that authentication found (before the hand-off): bodies of requests without one
  // (a login, a logo's read) share a smaller part of the body budget, and streamed uploads are
  // bounded per account too.
  opts.client_of = [](const web::Request& r) { return r.ctx.Text("User").value_or(std::string()); };
  opts.log = [](const std::string& line) { uxlog::Warn(line); };
  std::string err;
  char* end = nullptr;
  long n = strtol(port.c_str(), &end, 10);
  if (end == port.c_str() || *end != '\0' || n < 0 || n > 65535) {
    err = "listen tcp: address :" + port + ": invalid port";
  } else {
    opts.port = static_cast<uint16_t>(n);
    web::Server server(root, opts);
    err = server.Listen();
    // The start-up records are written before the first client can connect.
    uxlog::Flush();
    if (err.empty()) {
      // A stop signal stops the server: the requests in flight finish, the threads are joined,
      // and the exit then stops and joins the jobs and writes every waiting log record.
      std::thread waiter([&server, &stopSignals] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        if (sig != SIGUSR1) {
          uxlog::Info("Stopping JORV API (signal ", sig, ")");
          server.Stop();
        }
      });
      // Jobs (syncs, moves, consoles' withdrawals) post to the connections' loops: they are
      // stopped and joined while the loops still run, not later by static destruction.
      server.OnStop([] {
        models::StopScheduler();
        app::Jobs().Stop();
      });
      err = server.Serve();
      pthread_kill(waiter.native_handle(), SIGUSR1);
      waiter.join();
      // No periodic job starts once serving has ended; work in flight ends with the job pools.
      models::StopScheduler();
    }
  }
  if (!err.empty()) uxlog::Error(err);
  app::Jobs().Stop();
  uxlog::Flush();
  return 0;
}
