// The logged-in client that the session cookie and the bearer token carry.
#pragma once

#include "base/error.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace app {

struct Client {
  std::string Token;      // the user's stored per-user token at login
  std::string UserID;     // the user's database ID in decimal
  std::string Username;
  std::string ProjectID;  // always empty
  std::string RoleID;     // the NAME of the user's role, empty when it has none
  std::string RequestID;
  // nullopt is the zero time (written "0001-01-01T00:00:00Z").
  std::optional<std::chrono::system_clock::time_point> ExpiresAt;

  // {"Token":..,"UserID":..,"Username":..,"ProjectID":..,"RoleID":..,"RequestID":..,"ExpiresAt":..}
  std::string ToJson() const;
  // Reads that JSON text; on failure returns nullopt and sets *error to the reason.
  static base::Result<Client> FromJson(std::string_view text);
};

// RFC 3339 with fractional seconds (trailing zeros dropped) and the local zone offset ("Z" for
// UTC); the zero time as "0001-01-01T00:00:00Z".
std::string FormatTime(const std::optional<std::chrono::system_clock::time_point>& t);
// Reads such a text into *out ("0001-01-01T00:00:00Z" gives the zero time, nullopt); false when
// the text is not of that form.
bool ParseTime(std::string_view text, std::optional<std::chrono::system_clock::time_point>* out);

}  // namespace app
