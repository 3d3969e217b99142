/*
 * Builds a work context on borrowed database and configuration pointers, which must outlive it,
 * and keeps the answer of the first client lookup for later calls.
 */
#include "app/context.hpp"

#include "app/root.hpp"

namespace app {

Context::Context(uxlog::RequestLog log, sql::DB& db, const confs::Configuration& conf,
                 ClientLookup lookup)
    : log_(std::move(log)), db_(&db), conf_(&conf), lookup_(std::move(lookup)) {}

Context Context::Job(std::string requestID, std::string user) {
  return Context(uxlog::RequestLog(std::move(requestID), std::move(user)), RootDB(), RootConf());
}

const Clock& Context::Clock() const { return RootClock(); }

const base::Result<app::Client>& Context::Client() {
  if (!client_) {
    if (lookup_) {
      client_ = lookup_();
    } else {
      // Without a lookup this error is stored like a real answer, so later calls return it
      // unchanged.
      client_ = base::Result<app::Client>{{}, base::Error("no client: this work was not started by a request")};
    }
  }
  return *client_;
}

}  // namespace app
