// The route table of the REST API under "/api" and the WebSocket console paths under "/ws".
#pragma once

#include <span>
#include <string_view>

#include "web/web.hpp"

namespace routes {

struct Route {
  std::string_view method;
  std::string_view path;     // relative to "/api"
  std::string_view handler;  // the name the handler registers under (ctrls/registry.hpp)
  bool admin;                // admin-only: the handler is wrapped in the admin check
};

// The REST routes in the order they are registered and tried.
std::span<const Route> RestRoutes();

struct SocketRoute {
  std::string_view path;  // relative to "/ws"
  std::string_view handler;
};
std::span<const SocketRoute> WebSocketRoutes();

// Registers every REST route on `api` in table order; the handler of an admin-only route is
// wrapped by `admin_only` (no wrapping when it is empty).
void RegisterRestRoutes(web::Router& api, const web::Middleware& admin_only);
// Registers the console paths on `ws`; they take every method.
void RegisterWebSocketRoutes(web::Router& ws);

// Middleware of every REST route: "Connection: close" and "Content-Type: application/json"
// on the answer (a handler may still replace the content type).
web::Handler CloseConnectionMiddleware(web::Handler next);

}  // namespace routes
