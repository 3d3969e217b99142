// The route table of the service, every route under /tessikc.
#pragma once

#include "web/web.hpp"

namespace api {

// Registers the routes on a "/tessikc" sub-router of `root`.
void InitRoutes(web::Router& root);

// Answers a handler that throws with 500 and the failure's text, and logs it.
web::Handler Recovery(web::Handler next);

}  // namespace api
