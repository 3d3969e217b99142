// The middlewares of the REST and upload chains besides authentication, logging and the
// connection-close headers (handlers::CloseConnectionMiddleware).
#pragma once

#include "web/web.hpp"

namespace app {

// In "Maintenance" mode every DELETE, POST, PUT and PATCH but the login and the maintenance
// switch is refused with 503 and code 10104101.
web::Handler CheckMaintenanceMode(web::Handler next);
// Whether that check refuses this request now.
bool RefusedInMaintenance(const web::Request& r);

// A failure escaping the handler becomes a 500 answer. The report and the stack go to the log
// only; the client learns nothing of the server's insides.
web::Handler Recovery(web::Handler next);

}  // namespace app
