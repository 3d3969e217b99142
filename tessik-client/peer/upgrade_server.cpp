/*
 * Talks to the upgrade server: builds the requests, sends them with Do and leaves the decoding to
 * the functions of server_json. A package request runs through GetFromServer, which logs in, puts
 * the token into the Authorization header and parses the answer, and then through DecodePackage.
 * Each stage returns at its first error, so a later one works only on a good result. The server's
 * address, account and TLS files come from Conf.
 */
#include "peer/upgrade_server.hpp"

#include <nlohmann/json.hpp>

#include "configuration/configuration.hpp"
#include "tessiklog/tessiklog.hpp"

namespace peer {

using configuration::Conf;

namespace {

constexpr long kCallTimeout = 60;

// Covers 200 to 299; a redirect such as 302 counts as a failure.
bool Success(long status) { return status >= 200 && status < 300; }

// The text encoded as a JSON string, quotes included.
std::string JSONString(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

}  // namespace

// Conf must be filled before the first call, because the static copy of both paths is made then
// and not refreshed. The switch, by contrast, is read on each call.
const ClientTLS* UpgradeServerTLS() {
  static const ClientTLS tls{Conf.Certificate, Conf.PrivateKey};
  return Conf.TessikServerSelfSignedCert ? &tls : nullptr;
}

base::Error CheckUpgradeServerTLS() {
  const ClientTLS* tls = UpgradeServerTLS();
  return tls ? CheckClientTLS(*tls) : base::Error();
}

base::Result<std::string> LoginToServer(const std::string& url, const std::string& route,
                                        const std::string& user, const std::string& password) {
  HttpCall call;
  call.method = "POST";
  call.url = url + route;
  tessiklog::Info("Login to ", call.url);
  call.headers = {"Content-Type: application/json"};
  // Both values are escaped, so a password a"b goes out as "a\"b" and cannot end the JSON string
  // early.
  call.body = "{\"username\":" + JSONString(user) + ",\"password\":" + JSONString(password) + "}";
  call.tls = UpgradeServerTLS();
  call.timeout_seconds = kCallTimeout;
  auto [ans, err] = Do(call);
  if (err) {
    tessiklog::Error(err.Text());
    return {"", err};
  }
  tessiklog::Debug("POST ", call.url, " answered ", ans.status);
  if (!Success(ans.status)) {
    base::Error e("the login at the upgrade server failed with status " + std::to_string(ans.status));
    tessiklog::Error(e.Text());
    return {"", e};
  }
  auto [acc, derr] = DecodeAccount(ans.body);
  if (derr) {
    tessiklog::Error("The login answer cannot be read: ", derr.Text());
    return {"", derr};
  }
  tessiklog::Info("Logged in as ", acc.Username);
  std::string token = !acc.Token.empty() ? acc.Token : acc.JWT;
  if (token.empty()) return {"", base::Error("the upgrade server's login answer holds no token")};
  return {token, {}};
}

base::Result<db::Json> GetFromServer(const std::string& url) {
  auto [token, lerr] = LoginToServer(Conf.TessikServerURL, Conf.TessikServerLoginRoute, Conf.TessikServerUsername,
                                     Conf.TessikServerPassword);
  // A failed login ends here with its own error, so the GET is not sent.
  if (lerr) return {{}, lerr};
  HttpCall call;
  call.url = url;
  call.headers = {"Content-Type: application/json", "Authorization: Bearer " + token};
  call.tls = UpgradeServerTLS();
  call.timeout_seconds = kCallTimeout;
  auto [ans, err] = Do(call);
  if (err) {
    tessiklog::Error(err.Text());
    return {{}, err};
  }
  tessiklog::Debug("GET ", url, " answered ", ans.status);
  if (!Success(ans.status))
    return {{}, base::Error("the upgrade server answered " + std::to_string(ans.status) + " to GET " + url)};
  return ParseAnswer(ans.body);
}

std::string PLINTHAddress(uint32_t plinthID) {
  // The parts are joined as they stand, so the configured address must bring its final slash.
  return Conf.TessikServerURL + "tessik/plinth/" + std::to_string(plinthID);
}

base::Result<Package> GetPLINTHsFromServer(const std::string& url) {
  auto [j, err] = GetFromServer(url);
  if (err) return {{}, err};
  auto [p, derr] = DecodePackage(j);
  // DecodePackage does not log, so its error is written here before it is passed on.
  if (derr) {
    tessiklog::Error("Second read: ", derr.Text());
    return {{}, derr};
  }
  tessiklog::Debug("Package answer: ", p.plinths.size(), " PLINTHs, ", p.elements.size(), " elements, ",
                   p.actions.size(), " actions");
  return {std::move(p), {}};
}

}  // namespace peer
