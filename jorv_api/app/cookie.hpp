// The signed session cookie "jorv2_session". The session is a JSON object signed with a key
// drawn at start-up (not encrypted); a session older than 30 days, or signed with another key,
// is refused.
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/callos.hpp"
#include "app/http_helpers.hpp"
#include "web/web.hpp"

namespace app {

inline constexpr const char* kSessionName = "jorv2_session";
inline constexpr int64_t kMaxSessionAge = 2592000;  // 30 days, the store's limit
// The session value that names the login's session (see app/sessions.hpp).
inline constexpr const char* kSessionIDKey = "sid";

// Draws the session key (20 characters from the cryptographic source). Call once at start-up,
// before serving; later calls keep the first key.
void InitSessionKey();

// The request's session values. No cookie gives an empty object and no error; a cookie that
// does not verify (signature, encoding, or older than expiration_cookie) gives the store's error.
base::Result<nlohmann::json> GetSession(const web::Request& r);

// The Set-Cookie value that stores the client and the login's session ID in the request's
// session (Max-Age expiration_cookie, HttpOnly, SameSite=Lax).
std::string SessionCookie(const web::Request& r, const app::Client& client, const std::string& sessionID);
// The Set-Cookie value that expires the session cookie (Max-Age=0, an Expires date in 1970).
std::string ExpiredSessionCookie(const web::Request& r);

}  // namespace app
