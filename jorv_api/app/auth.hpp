// Authentication and the admin-only wrapper of the REST API.
#pragma once

#include <string>

#include "web/web.hpp"

namespace app {

// The headers that carry a request's identity inside the server (set by the request logger);
// authentication drops what a client sent under these names.
inline constexpr const char* kIdentityHeaders[] = {"request_id", "logged_user", "logged_role"};

// The context key under which authentication keeps the client it found, so that the handler's
// context does not look it up again.
inline constexpr const char* kClientContextKey = "client";

// The first middleware of the root router: lets the public requests pass, otherwise requires
// a logged-in client (session cookie or bearer token, 401 otherwise), confines the cluster
// controllers' service account to POST /api/clusters, and puts "User" (name(id)), "Role"
// (the role's name) and the client into the request context. It first drops the identity
// headers that a client sent.
web::Handler JwtAuthentication(web::Handler next);

// After the hand-off (it may read the database): the account behind the request's session
// still exists under its name, else 401; the role it has now replaces the one it had at login
// in the request context. A failed read is answered with 500 and the database's error.
web::Handler CheckAccount(web::Handler next);

// Wraps the handler of an admin-only route: only the role "admin" (exact) passes, else 403.
web::Handler Secure(web::Handler next);
// The same check, with CheckAccount's, on a request whose body is not read yet
// (web::RouteOptions::admit): a caller without the right is refused (403, or CheckAccount's 401
// or 500) without its body being read. Passes by writing nothing; the account read here is
// not read again by CheckAccount.
void RefuseNonAdmin(web::Response& w, web::Request& r);

// The "Role" value of the request context, "<nil>" when there is none.
std::string GetUserRoleFromContext(const web::Context& ctx);

// Whether the request is one of the public method and path pairs that need no login.
bool IsPublicRequest(const web::Request& r);

}  // namespace app
