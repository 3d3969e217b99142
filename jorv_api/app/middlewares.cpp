/*
 * Wraps handlers in two guards: one refuses changing requests during maintenance before the
 * handler runs, the other turns an escaping exception into a 500 answer. Each wrapper owns the
 * next handler it calls.
 */
#include "app/middlewares.hpp"

#include <exception>

#include "app/mode.hpp"
#include "app/http_helpers.hpp"
#include "log/uxlog.hpp"

namespace app {

namespace {

bool isChangingRequest(const web::Request& r) {
  const std::string& m = r.method;
  if (m != "DELETE" && m != "POST" && m != "PUT" && m != "PATCH") return false;
  // These two paths stay open so that an operator can still log in and end maintenance; the match
  // is exact.
  return r.path != "/api/login" && r.path != "/api/maintenance";
}

}  // namespace

bool RefusedInMaintenance(const web::Request& r) { return isChangingRequest(r) && app::IsMaintenanceMode(); }

web::Handler CheckMaintenanceMode(web::Handler next) {
  return [next = std::move(next)](web::Response& w, web::Request& r) {
    if (RefusedInMaintenance(r)) {
      app::HttpError(w, 503, {errors::NewError(10104101, "JORV in maintenance mode.")});
      return;
    }
    next(w, r);
  };
}

web::Handler Recovery(web::Handler next) {
  return [next = std::move(next)](web::Response& w, web::Request& r) {
    std::string what;
    try {
      next(w, r);
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown failure";
    }
    if (!w.headers.Has("Content-Type")) w.headers.Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(500);
    uxlog::Error("PANIC: ", what, " (", r.method, " ", r.path, ")");
    // A handler that failed after writing part of its body keeps that text, and the message is not
    // appended to it.
    if (w.Body().empty()) w.Write("Internal Server Error\n");
  };
}

}  // namespace app
