// The console routes: the REST start and stop of an exposure, and the two WebSocket paths
// under /ws, whose handlers take the connection over instead of answering. Socket handlers are
// found by the name their row of the route table (handlers/routes.cpp) gives.
#pragma once

#include <string_view>

#include "app/context.hpp"
#include "base/error.hpp"
#include "web/web.hpp"

namespace handlers {

// The socket handler named `name`, else the 501 "<name> is not available".
web::Handler SocketHandlerOrUnavailable(std::string_view name);

// Whether a browser's request comes from a page of this server: no Origin header (no browser
// page sent it), or an Origin whose host and port are the request's Host. A page of another
// site could otherwise open a console with the user's cookie.
bool SameOrigin(const web::Request& r);

// The WebSocket handshake check of both console paths: the page's origin and a logged-in
// client. An error refuses the upgrade (403).
base::Error bootHandshake(app::Context& ctx, const web::Request& r);

}  // namespace handlers
