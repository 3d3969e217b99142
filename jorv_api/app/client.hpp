// The logged-in client of a request (session cookie, else bearer token) and the bearer tokens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/callos.hpp"
#include "app/http_helpers.hpp"
#include "web/web.hpp"

namespace app {

// The context key under which a verified bearer token's claims are kept with the request.
inline constexpr const char* kTokenContextKey = "user";

// Draws the token secret (30 characters from the cryptographic source). Call once at start-up,
// before serving; later calls keep the first secret.
void InitTokenSecret();

// Signs a new bearer token for the client and the login's session; sets client.ExpiresAt to
// now + 1 hour first.
base::Result<std::string> CreateJWT(app::Client& client, const std::string& sessionID);

// Checks the request's "Authorization: Bearer <token>" and keeps the verified claims in the
// request context. Never answers the request; a missing or bad token keeps nothing.
void ParseBearerToken(web::Request& r);

// The logged-in client: from the session cookie, else from the token kept by
// ParseBearerToken; the cookie's error when neither gives one. Either counts only while the
// login's session is open (app/sessions.hpp). RequestID becomes the request's "request_id"
// header.
base::Result<app::Client> GetClient(const web::Request& r);
// The client's user ID as the number it stands for; nullopt when it is none below 2^32.
std::optional<uint32_t> ClientUserID(const app::Client& c);

// The session ID of the credential GetClient takes (cookie first, then token); "" for none.
std::string SessionIDOf(const web::Request& r);

// A decimal integer with an optional sign, as a caller ID is written; false for anything else
// (also for more than 18 digits).
bool ParseDecimal(const std::string& text, int64_t* out);

}  // namespace app
