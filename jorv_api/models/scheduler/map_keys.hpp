// The map-service token of the web interface's cluster map: made once with the account's
// secret, kept in the info table, served with the map style and account name, and its allowed
// URLs kept in step with the server's addresses. The secret travels only in the requests to
// the map service and never reaches a log line.
#pragma once

#include <string>
#include <vector>

#include "app/context.hpp"
#include "base/error.hpp"
#include "errors/errors.hpp"

namespace models {

struct MapKeys {
  std::string AccessToken;
  std::string StyleID;
  std::string Username;
  template <class V>
  void Fields(V& v) {
    v("AccessToken", AccessToken, {.json = "access_token"});
    v("StyleID", StyleID, {.json = "style_id"});
    v("Username", Username, {.json = "username"});
  }
};

struct TokenOpts {
  std::string Note;
  std::vector<std::string> Scopes;
  std::vector<std::string> AllowedUrls;
  template <class V>
  void Fields(V& v) {
    v("Note", Note, {.json = "note"});
    v("Scopes", Scopes, {.json = "scopes"});
    v("AllowedUrls", AllowedUrls, {.json = "allowedUrls"});
  }
};

struct CreateTokenResp {
  std::string Token;
  std::string ID;
  template <class V>
  void Fields(V& v) {
    v("Token", Token, {.json = "token"});
    v("ID", ID, {.json = "id"});
  }
};

// The stored token with the configured style and account; the info table's error (a plain
// 404 "No Value found for key: MapBoxToken") when there is none.
base::Result<MapKeys> GetMapKeys(app::Context& ctx);
// At start-up: makes and stores the token when none is stored (and the account's secret is
// configured); a stored token whose ID row is missing gets its ID from the map service's list
// of the account's tokens.
base::Error CreateMapBoxKeys(app::Context& ctx);
base::Result<CreateTokenResp> CreateMapBoxToken(app::Context& ctx);
// Sends the server's current addresses as the token's allowed URLs.
base::Error UpdateWhitelistUrlsToMapBoxToken(app::Context& ctx);
// The server's public IP, its cloud host name and the secure domain, those that are known.
std::vector<std::string> GetAllJORVUrls(app::Context& ctx);

// The text with the value of every "access_token=" query parameter, and the secret itself
// wherever it appears, replaced by "REDACTED".
std::string RedactSecret(std::string text, const std::string& secret);

}  // namespace models
