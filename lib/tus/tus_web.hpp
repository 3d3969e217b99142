// The upload server as a handler of lib/web: mount it with web::Router::Mount at its base path.
#pragma once

#include <memory>

#include "tus/tus.hpp"
#include "web/web.hpp"

namespace tus {

// Serves every request under the handler's base path; the base path is stripped, the rest of
// the path is the upload's ID. A path outside the base path gets 404.
web::Handler WebHandler(std::shared_ptr<const Handler> h);

// The options to mount it with: the body limit (the largest upload plus room for a request's
// overhead), the body streamed to the upload's file as it arrives (never held whole), and the
// method override of clients that cannot send PATCH or DELETE, applied by the router so that
// the checks before the handler see the method it runs.
web::RouteOptions MountOptions(const Config& cfg);

}  // namespace tus
