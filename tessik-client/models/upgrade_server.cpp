/*
 * Fetches JSON from the upgrade server and turns the package answer into records.
 * GetPLINTHsFromServer goes through GetFromServer, which first gets a token from LoginToServer and
 * then sends it as a bearer header; both requests share the TLS settings and the time limit.
 * Failures of transport, status or parsing come back as the error half of the result. Conf must be
 * filled before the first request, since the certificate paths are read once and kept.
 */
#include "models/upgrade_server.hpp"

#include "configuration/configuration.hpp"
#include "utils/tessiklog/tessiklog.hpp"

namespace models {

using configuration::Conf;

namespace {

constexpr long kCallTimeout = 60;

bool Success(long status) { return status >= 200 && status < 300; }

}  // namespace

// The paths are copied from Conf on the first call and stay as they were then, while the
// self-signed switch is read each time. Being static, the object keeps the returned pointer valid.
const utils::ClientTLS* UpgradeServerTLS() {
  static const utils::ClientTLS tls{Conf.Certificate, Conf.PrivateKey};
  return Conf.TessikServerSelfSignedCert ? &tls : nullptr;
}

base::Error CheckUpgradeServerTLS() {
  const utils::ClientTLS* tls = UpgradeServerTLS();
  return tls ? utils::CheckClientTLS(*tls) : base::Error();
}

base::Result<std::string> LoginToServer(const std::string& url, const std::string& route,
                                        const std::string& user, const std::string& password) {
  utils::HttpCall call;
  call.method = "POST";
  call.url = url + route;
  tessiklog::Info("Login to ", call.url);
  call.headers = {"Content-Type: application/json"};
  call.body = "{\"username\":" + utils::JSONString(user) + ",\"password\":" + utils::JSONString(password) + "}";
  call.tls = UpgradeServerTLS();
  call.timeout_seconds = kCallTimeout;
  auto [ans, err] = utils::Do(call);
  if (err) {
    tessiklog::Error(err.Text());
    return {"", err};
  }
  tessiklog::Debug("POST ", call.url, " answered ", ans.status);
  // The status is tested before the body is read, so an error page is reported by its status and
  // not as bad JSON.
  if (!Success(ans.status)) {
    base::Error e("the login at the upgrade server failed with status " + std::to_string(ans.status));
    tessiklog::Error(e.Text());
    return {"", e};
  }
  db::Account acc;
  base::Error derr;
  try {
    derr = db::FromJson(db::Json::parse(ans.body), acc);
  } catch (const std::exception& ex) {
    derr = base::Error(std::string("json: ") + ex.what());
  }
  if (derr) {
    tessiklog::Error("The login answer cannot be read: ", derr.Text());
    return {"", derr};
  }
  tessiklog::Info("Logged in as ", acc.Username);
  // Token wins when both are filled; JWT serves only when Token is empty.
  std::string token = !acc.Token.empty() ? acc.Token : acc.JWT;
  if (token.empty()) return {"", base::Error("the upgrade server's login answer holds no token")};
  return {token, {}};
}

base::Result<db::Json> GetFromServer(const std::string& url) {
  auto [token, lerr] = LoginToServer(Conf.TessikServerURL, Conf.TessikServerLoginRoute, Conf.TessikServerUsername,
                                     Conf.TessikServerPassword);
  if (lerr) return {{}, lerr};
  utils::HttpCall call;
  call.url = url;
  call.headers = {"Content-Type: application/json", "Authorization: Bearer " + token};
  call.tls = UpgradeServerTLS();
  call.timeout_seconds = kCallTimeout;
  auto [ans, err] = utils::Do(call);
  if (err) {
    tessiklog::Error(err.Text());
    return {{}, err};
  }
  tessiklog::Debug("GET ", url, " answered ", ans.status);
  if (!Success(ans.status))
    return {{}, base::Error("the upgrade server answered " + std::to_string(ans.status) + " to GET " + url)};
  try {
    return {db::Json::parse(ans.body), {}};
  } catch (const std::exception& ex) {
    return {{}, base::Error(std::string("json: ") + ex.what())};
  }
}

// No slash is added after the configured address, so it must end in one: ID 7 then gives
// ".../tessik/plinth/7".
std::string PLINTHAddress(uint32_t plinthID) {
  return Conf.TessikServerURL + "tessik/plinth/" + std::to_string(plinthID);
}

base::Result<Package> GetPLINTHsFromServer(const std::string& url) {
  auto [j, err] = GetFromServer(url);
  if (err) return {{}, err};
  Package p;
  base::Error derr;
  if (!j.is_object()) derr = base::Error("json: the package answer is not an object");
  // Returns a reference, so a missing key needs an object that outlives the call: the static null.
  auto list = [&](const char* key) -> const db::Json& {
    static const db::Json null;
    const db::Json* v = j.is_object() ? db::detail::Find(j, key) : nullptr;
    return v ? *v : null;
  };
  // The first list that fails sets derr and the rest are skipped; an answer that is no object
  // skips all three.
  if (!derr) derr = db::ListFromJson(list("plinths"), p.plinths);
  if (!derr) derr = db::ListFromJson(list("elements"), p.elements);
  if (!derr) derr = db::ListFromJson(list("actions"), p.actions);
  if (derr) {
    tessiklog::Error("Second read: ", derr.Text());
    return {{}, derr};
  }
  // raw gets all three keys, with [] in place of a missing or null list.
  p.raw = db::Json::object();
  p.raw["actions"] = list("actions").is_null() ? db::Json::array() : list("actions");
  p.raw["elements"] = list("elements").is_null() ? db::Json::array() : list("elements");
  p.raw["plinths"] = list("plinths").is_null() ? db::Json::array() : list("plinths");
  tessiklog::Debug("Package answer: ", p.plinths.size(), " PLINTHs, ", p.elements.size(), " elements, ",
                   p.actions.size(), " actions");
  return {std::move(p), {}};
}

}  // namespace models
