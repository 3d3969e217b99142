// HS256 JSON Web Tokens and HMAC-signed cookie values on OpenSSL, and bcrypt password hashes on
// libxcrypt. The algorithm is pinned: a token whose header names anything but HS256 is refused,
// and every signature comparison runs in constant time.
#pragma once

#include "base/base64.hpp"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace jwt {

// Base64url without padding (RFC 4648 section 5), as JWS compact serialisation uses it.
using base::Base64UrlEncode;
// nullopt when the text holds a character outside the alphabet, padding, or a bad length.
using base::Base64UrlDecode;

// HMAC-SHA256 of data under key: 32 raw bytes.
std::string HmacSha256(std::string_view key, std::string_view data);
// Constant-time equality of two byte strings (lengths compared first).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The outcome of a signing or checking step: an empty error means success.
using base::Error;
template <typename T>
using Result = base::Result<T>;

// Signs the claims (a JSON object) as a compact HS256 token with header
// {"alg":"HS256","typ":"JWT"}.
Result<std::string> SignHS256(const nlohmann::json& claims, std::string_view key);

// Checks a compact token: three base64url parts, a JSON header whose "alg" is exactly "HS256",
// a valid HMAC under key, a JSON object as claims, and the registered time claims at `now`:
// "exp" (when present) must be a number later than now, "nbf" and "iat" (when present) numbers
// not later than now. Returns the claims.
Result<nlohmann::json> VerifyHS256(std::string_view token, std::string_view key,
                                   std::time_t now = std::time(nullptr));

// Signed cookie values: the value is carried in clear (base64url) with its creation time and an
// HMAC over the cookie's name, the time and the value, so a value cannot be moved to another
// cookie name nor altered.
std::string SignCookieValue(std::string_view name, std::string_view value, std::string_view key,
                            std::time_t now = std::time(nullptr));
// Returns the value, or an error when the encoding or signature is wrong, or the value is older
// than max_age_seconds (0: no age limit) or dated in the future.
Result<std::string> VerifyCookieValue(std::string_view name, std::string_view cookie,
                                      std::string_view key, int64_t max_age_seconds,
                                      std::time_t now = std::time(nullptr));

// bcrypt ("$2b$", the given cost) of a password. Fails for a password longer than 72 bytes,
// one holding a NUL byte, or a cost outside 4..31.
Result<std::string> HashPassword(std::string_view password, int cost = 10);
// True only when hash is a bcrypt hash ($2a$, $2b$ or $2y$) that password confirms; any other
// stored text (not a bcrypt hash, damaged) never confirms. error says why it failed.
Result<bool> ComparePassword(std::string_view hash, std::string_view password);

}  // namespace jwt
