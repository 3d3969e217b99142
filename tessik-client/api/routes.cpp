#include "api/routes.hpp"

#include "api/hosts.hpp"
#include "controllers/controllers.hpp"
#include "utils/answers.hpp"
#include "utils/tessiklog/tessiklog.hpp"

namespace api {

web::Handler Recovery(web::Handler next) {
  return [next = std::move(next)](web::Response& w, web::Request& r) {
    try {
      next(w, r);
    } catch (const std::exception& e) {
      tessiklog::Error("The handler of ", r.method, " ", r.path, " failed: ", e.what());
      if (!w.StatusWritten()) utils::HttpError(w, 500, {base::Error(e.what())});
    } catch (...) {
      tessiklog::Error("The handler of ", r.method, " ", r.path, " failed");
      if (!w.StatusWritten()) utils::HttpError(w, 500, {base::Error("internal error")});
    }
  };
}

void InitRoutes(web::Router& root) {
  web::Router& t = root.PathPrefix("/tessikc");
  t.Use(CheckHost);
  t.Handle("PUT", "/messages/{message_id}/download", controllers::Download);
  t.Handle("PUT", "/messages/{message_id}/install", controllers::Upgrade);
  t.Handle("GET", "/messages", controllers::CheckMessages);
  t.Handle("GET", "/messages/{message_id}", controllers::GetMessage);
  t.Handle("PUT", "/messages/{message_id}", controllers::UpdateMessageStatus);
  t.Handle("GET", "/plinths/{plinth_id}", controllers::GetPLINTH);
  t.Handle("GET", "/ws", controllers::WebSocketHandle);
  t.Handle("GET", "/installed_version", controllers::GetInstalledVersion);
}

}  // namespace api
