/*
 * Builds the route table below one path prefix and supplies a middleware that turns exceptions
 * into 500 answers. The host check is attached to the sub-router here, while Recovery is not, so
 * whoever sets up the router has to attach it.
 */
#include "api/routes.hpp"

#include "api/hosts.hpp"
#include "handlers/handlers.hpp"
#include "tessiklog/tessiklog.hpp"

namespace api {

web::Handler Recovery(web::Handler next) {
  return [next = std::move(next)](web::Response& w, web::Request& r) {
    try {
      next(w, r);
    } catch (const std::exception& e) {
      tessiklog::Error("The handler of ", r.method, " ", r.path, " failed: ", e.what());
      // Once a status has been written the answer has begun and cannot be replaced, so the failure
      // is then only logged.
      if (!w.StatusWritten()) handlers::Write(w, handlers::HttpError(500, {base::Error(e.what())}));
    } catch (...) {
      // Something not derived from std::exception carries no text to pass on, so the client gets a
      // fixed one.
      tessiklog::Error("The handler of ", r.method, " ", r.path, " failed");
      if (!w.StatusWritten()) handlers::Write(w, handlers::HttpError(500, {base::Error("internal error")}));
    }
  };
}

void InitRoutes(web::Router& root) {
  web::Router& t = root.PathPrefix("/tessikc");
  t.Use(CheckHost);
  t.Handle("PUT", "/messages/{message_id}/download", handlers::Serve(handlers::Download));
  t.Handle("PUT", "/messages/{message_id}/install", handlers::Serve(handlers::Upgrade));
  t.Handle("GET", "/messages", handlers::Serve(handlers::CheckMessages));
  t.Handle("GET", "/messages/{message_id}", handlers::Serve(handlers::GetMessage));
  t.Handle("PUT", "/messages/{message_id}", handlers::Serve(handlers::UpdateMessageStatus));
  t.Handle("GET", "/plinths/{plinth_id}", handlers::Serve(handlers::GetPLINTH));
  t.Handle("GET", "/ws", handlers::WebSocketHandle);
  t.Handle("GET", "/installed_version", handlers::Serve(handlers::GetInstalledVersion));
}

}  // namespace api
