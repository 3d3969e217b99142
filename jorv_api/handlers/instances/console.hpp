// The console routes: the REST start and stop of an exposure, and the two WebSocket paths
// under /ws, whose handlers take the connection over instead of answering. Socket handlers are
// found by name as REST handlers are (handlers/routes.cpp names both).
#pragma once

#include <string_view>

#include "app/context.hpp"
#include "base/error.hpp"
#include "web/web.hpp"

namespace ctrls {

// The socket handler registered under `name`, else the REST registry's handler or its 501.
web::Handler SocketHandlerOrUnavailable(std::string_view name);

// Whether a browser's request comes from a page of this server: no Origin header (no browser
// page sent it), or an Origin whose host and port are the request's Host. A page of another
// site could otherwise open a console with the user's cookie.
bool SameOrigin(const web::Request& r);

// The WebSocket handshake check of both console paths: the page's origin and a logged-in
// client. An error refuses the upgrade (403).
base::Error bootHandshake(app::Context& ctx, const web::Request& r);

}  // namespace ctrls
