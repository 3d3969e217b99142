// Which Host and Origin a request may carry. The API has no login, so a page that a browser
// loads from a name its author controls must not reach it: once that name is made to point at
// this host (DNS rebinding), the browser sends the page's own name as Host and Origin. So a
// name is taken only when it is configured; a numeric address cannot be rebound.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "web/web.hpp"

namespace api {

// Whether `host` (a Host field value, with or without its port) names this service: a numeric
// IPv4 or IPv6 address, "localhost" or one of `names` (compared without regard to case).
bool HostAllowed(std::string_view host, const std::vector<std::string>& names);

// Whether a browser page of `origin` may use the service reached as `host`: no Origin (no
// browser), the same scheme-less host and port as `host`, or an origin whose host is a loopback
// address, "localhost" or one of `names`. The host must be allowed as well.
bool OriginAllowed(std::string_view origin, std::string_view host, const std::vector<std::string>& names);

// A middleware that answers 403 a request whose Host or Origin is not allowed for the names of
// the configuration.
web::Handler CheckHost(web::Handler next);

}  // namespace api
