// What one request or job works with: its log, its client (looked up on first use), the
// database, the cluster controller connector, the configuration and the clock its waits pause
// on. Handlers get one for every request from handlers::RequestContext (handlers/handler.hpp);
// models take what they need from it and see no HTTP type; jobs make their own with Context::Job.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "confs/confs.hpp"
#include "sql/sql.hpp"
#include "app/callos.hpp"
#include "app/root.hpp"
#include "log/uxlog.hpp"

namespace peer {
class QuenlorConnector;
}

namespace app {

class Context : public uxlog::RequestContext {
 public:
  using ClientLookup = std::function<base::Result<app::Client>()>;

  Context(uxlog::RequestLog log, sql::DB& db, const confs::Configuration& conf,
          ClientLookup lookup = {});
  // The context of a job that no request started: the shared database handle, the loaded
  // configuration, and no client.
  static Context Job(std::string requestID, std::string user = "");

  const uxlog::RequestLog& Log() const { return log_; }
  sql::DB& DB() const { return *db_; }
  const confs::Configuration& Conf() const { return *conf_; }
  // What every wait of this work pauses on: the process's clock (app/root.hpp), which a test
  // replaces with an app::TestClock.
  const app::Clock& Clock() const;

  // The logged-in client. The lookup runs once, on first use; its error is kept as well.
  const base::Result<app::Client>& Client();

  // The controller connector for this context's log lines, made on first use.
  peer::QuenlorConnector& Controller();
  // Makes this context call controllers through `c` (a job's shared connector, a test double).
  void UseController(std::shared_ptr<peer::QuenlorConnector> c) { controller_ = std::move(c); }

  std::string GetLoggedInUser() const override { return log_.LoggedInUser; }
  std::string GetRequestID() const override { return log_.RequestID; }

 private:
  uxlog::RequestLog log_;
  sql::DB* db_;
  const confs::Configuration* conf_;
  ClientLookup lookup_;
  std::optional<base::Result<app::Client>> client_;
  std::shared_ptr<peer::QuenlorConnector> controller_;
};

}  // namespace app
