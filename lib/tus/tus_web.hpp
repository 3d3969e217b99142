// The upload server as a handler of lib/web: mount it with web::Router::Mount at its base path.
#pragma once

#include <memory>

#include "tus/tus.hpp"
#include "web/web.hpp"

namespace tus {

// Serves every request under the handler's base path; the base path is stripped, the rest of
// the path is the upload's ID. A path outside the base path gets 404.
web::Handler WebHandler(std::shared_ptr<const Handler> h);

// The body limit to give the mount: the largest upload plus room for a request's overhead.
size_t MountBodyLimit(const Config& cfg);

}  // namespace tus
