// The route table of the REST API under "/api" and the WebSocket console paths under "/ws".
#pragma once

#include <span>
#include <string_view>

#include "handlers/handler.hpp"
#include "web/web.hpp"

namespace handlers {

struct Route {
  std::string_view method;
  std::string_view path;     // relative to "/api"
  std::string_view handler;  // the handler's name, as the 501 answer gives it
  handlers::HandlerFunc fn;     // the handler; nullptr while it is not built (the route answers 501)
  bool admin;                // admin-only: the handler is wrapped in the admin check
  bool cpu_heavy;            // the handler hashes passwords: it runs on the small CPU pool
};

// The REST routes in the order they are registered and tried.
std::span<const Route> RestRoutes();

struct SocketRoute {
  std::string_view path;  // relative to "/ws"
  std::string_view handler;
};
std::span<const SocketRoute> WebSocketRoutes();

// Registers every REST route on `api` in table order; the handler of an admin-only route is
// wrapped by `admin_only` (no wrapping when it is empty), and `admin_head` is its check on the
// request's head, which refuses a caller without the right before the body is read (none when
// empty). A REST body may be kRestBodyLimit bytes, the body that stores a white-label logo
// kLogoBodyLimit, and the body of a read (GET, HEAD) no more than kNoBodyLimit.
void RegisterRestRoutes(web::Router& api, const web::Middleware& admin_only, const web::Handler& admin_head = {});

inline constexpr size_t kRestBodyLimit = 1u << 20;
// A read takes no body; a client that sends a small one anyway is still served.
inline constexpr size_t kNoBodyLimit = 4096;
// A logo is stored as text of at most 16,777,215 bytes (the column's size); its request adds the
// name and the other keys of the form.
inline constexpr size_t kLogoBodyLimit = 16777215u + 64 * 1024;
// The body limit of a REST route (its method, and its path relative to "/api").
size_t BodyLimit(std::string_view method, std::string_view path);
// Registers the console paths on `ws`; they take every method.
void RegisterWebSocketRoutes(web::Router& ws);

// Middleware of every REST route: "Connection: close" and "Content-Type: application/json"
// on the answer (a handler may still replace the content type).
web::Handler CloseConnectionMiddleware(web::Handler next);

}  // namespace handlers
