// The upgrade server's protocol: the login that yields a bearer token, the message list and the
// package answer. Every call logs in anew, is made on a new client and gives up within 60 s.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "db/json.hpp"
#include "db/records.hpp"
#include "peer/http.hpp"
#include "peer/server_json.hpp"

namespace peer {

// The mutual-TLS settings when tessik_server_self_signed_cert is true, else nullptr.
const ClientTLS* UpgradeServerTLS();
// Checks at start that the certificate and key can be loaded (when they are used).
base::Error CheckUpgradeServerTLS();

// Logs in; the token ("token", else "jwt"). A call that cannot be made, an answer that is not a
// success, that does not decode or that carries no token is an error: no call is sent with an
// empty token.
base::Result<std::string> LoginToServer(const std::string& url, const std::string& route,
                                        const std::string& user, const std::string& password);

// GET of an upgrade-server address with a fresh token; the decoded JSON answer.
base::Result<db::Json> GetFromServer(const std::string& url);

// The package answer at a full address (tessik_server_url + "tessik/plinth/" + ID).
base::Result<Package> GetPLINTHsFromServer(const std::string& url);
std::string PLINTHAddress(uint32_t plinthID);

}  // namespace peer
