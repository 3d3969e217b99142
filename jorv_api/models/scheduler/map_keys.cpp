/*
 * Requests, stores and updates the map service's token over HTTP with libcurl. Creating and
 * updating share one request body, built from the server's UUID, the configured scopes and the
 * addresses known at that moment. Both go through one call function, which reports only transport
 * failures as errors, so its callers check the HTTP status themselves. The token and its ID are
 * two rows of the info table: the token is what clients are served, and the ID is needed to
 * address it in a later update.
 */
#include "models/scheduler/map_keys.hpp"

#include <curl/curl.h>

#include <memory>

#include "models/clusters/clusters.hpp"
#include "models/clusters/info.hpp"
#include "json/jsonfields.hpp"
#include "json/limits.hpp"

namespace models {

namespace {

// How long a call of the map service may take; a slower one counts as unreachable.
constexpr long kMapServiceTimeoutSeconds = 30;

struct MapAnswer {
  long status = 0;
  std::string body;
};

// libcurl may deliver a body in several pieces, so each is appended. Returning any count other
// than the one received would make it abort the transfer.
size_t collect(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

// One call of the map service. The failure's text has the secret taken out.
base::Result<MapAnswer> callMapService(const std::string& method, const std::string& url,
                                       const std::optional<std::string>& body, const std::string& secret) {
  std::unique_ptr<CURL, void (*)(CURL*)> c(curl_easy_init(), curl_easy_cleanup);
  if (!c) return {{}, base::Error("could not make a request to the map service")};
  char errbuf[CURL_ERROR_SIZE] = {0};
  MapAnswer out;
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(c.get(), CURLOPT_ERRORBUFFER, errbuf);
  // Keeps libcurl from using signals for its timeouts, which is unsafe in a program with several
  // threads.
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, kMapServiceTimeoutSeconds);
  // A redirect is not followed: a 302 comes back as the status, which the callers refuse as
  // outside 200 to 299.
  curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  if (body) {
    // The size has to be set before the body: COPYPOSTFIELDS copies that many bytes at once, and
    // without a size it would stop at the first zero byte.
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(c.get(), CURLOPT_COPYPOSTFIELDS, body->c_str());
  }
  // libcurl keeps only a pointer to this list, so it must live until the transfer is over.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(
      curl_slist_append(nullptr, "Content-Type: application/json"), curl_slist_free_all);
  curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &out.body);
  CURLcode rc = curl_easy_perform(c.get());
  if (rc != CURLE_OK) {
    // The buffer stays empty when libcurl has no detail to give; the code's general text is used
    // then.
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return {{}, base::Error(RedactSecret(method + " " + url + ": " + why, secret))};
  }
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &out.status);
  return {std::move(out), {}};
}

// The two parts are joined without a separator, so the configured API URL has to end in a slash.
std::string accountURL(const confs::Configuration& conf) {
  return conf.ClusterMapAPIURL + conf.ClusterMapUsername;
}
// Expects a URL without a query, since it adds the question mark itself; any path part must be
// appended before this call.
std::string withSecret(std::string url, const confs::Configuration& conf) {
  return url + "?access_token=" + conf.ClusterMapAccessToken;
}

// Fails when the UUID cannot be read, before anything is sent. Missing addresses are no failure;
// they only shorten the list of allowed URLs.
base::Result<std::string> tokenOptsBody(app::Context& ctx) {
  auto [id, err] = NewInfoCtrl(ctx).GetJORVUUIDDB();
  if (err) {
    ctx.Log().Error(err);
    return {{}, err};
  }
  TokenOpts opts;
  opts.Note = id;
  opts.Scopes = ctx.Conf().ClusterMapTokenScopes;
  opts.AllowedUrls = GetAllJORVUrls(ctx);
  return {json::Dump(opts), {}};
}

// The ID of a stored token, from the account's list of tokens.
base::Error repairTokenID(app::Context& ctx, const std::string& token) {
  const auto& conf = ctx.Conf();
  auto [ans, err] = callMapService("GET", withSecret(accountURL(conf), conf), std::nullopt, conf.ClusterMapAccessToken);
  if (err) {
    ctx.Log().Error(err);
    return err;
  }
  if (ans.status < 200 || ans.status > 299) {
    ctx.Log().Error("Failed to list Map box tokens.");
    ctx.Log().Error("Response code:", ans.status);
    return base::Error("Failed to list Map box tokens.");
  }
  auto list = json::Parse(ans.body);
  // An answer that is no array, or has no entry with this token and a string ID, ends in the "not
  // found" error below and stores nothing.
  if (list.is_array()) {
    for (const auto& t : list) {
      if (t.is_object() && t.value("token", "") == token && t.contains("id") && t["id"].is_string()) {
        base::Error aerr = NewInfoCtrl(ctx).AddInfoValue(std::string(InfoMapBoxTokenID), t["id"].get<std::string>());
        if (aerr) ctx.Log().Error(aerr);
        return aerr;
      }
    }
  }
  ctx.Log().Error("The stored Map box token is not among the account's tokens: its ID stays unknown");
  return base::Error("Map box token ID not found");
}

}  // namespace

// Works in two passes: first by parameter name, whatever the value, then by the secret's own text.
// In "access_token=sk.abc: Connection refused" the value ends at the colon, so the reason after it
// stays readable.
std::string RedactSecret(std::string text, const std::string& secret) {
  static constexpr std::string_view kKey = "access_token=";
  for (size_t at = text.find(kKey); at != std::string::npos; at = text.find(kKey, at + 1)) {
    size_t start = at + kKey.size();
    size_t end = text.find_first_of("&# \t\r\n\"':;,)", start);
    if (end == std::string::npos) end = text.size();
    text.replace(start, end - start, "REDACTED");
  }
  // An empty string is found at every position, so without this check the loop would keep
  // inserting text and not end.
  if (!secret.empty()) {
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "REDACTED");
      // Steps over the 8 characters of "REDACTED"; otherwise a secret contained in that word would
      // be found again in its own replacement.
      at += 8;
    }
  }
  return text;
}

std::vector<std::string> GetAllJORVUrls(app::Context& ctx) {
  std::vector<std::string> urls;
  auto [host, herr] = NewClusterCtrl(ctx).GetClustersHostInfo();
  // A failed lookup, here or of the domain below, only leaves its addresses out. The result can
  // therefore be empty, and an address known from two sources appears twice.
  if (!herr) {
    if (!host.IP.empty()) urls.push_back(host.IP);
    if (!host.Domain.empty()) urls.push_back(host.Domain);
  }
  auto [domain, derr] = NewInfoCtrl(ctx).GetInfoValue(std::string(InfoNameDomain));
  if (!derr && !domain.empty()) urls.push_back(domain);
  return urls;
}

base::Result<MapKeys> GetMapKeys(app::Context& ctx) {
  auto [token, err] = NewInfoCtrl(ctx).GetInfoValue(std::string(InfoMapBoxToken));
  // A status the error already carries is kept; only an error without one becomes a 404.
  if (err) return {{}, err.Status() ? err : err.WithStatus(404)};
  return {MapKeys{token, ctx.Conf().ClusterMapStyleID, ctx.Conf().ClusterMapUsername}, {}};
}

// Only asks for the token and decodes the answer; storing both values is left to CreateMapBoxKeys.
base::Result<CreateTokenResp> CreateMapBoxToken(app::Context& ctx) {
  auto [body, berr] = tokenOptsBody(ctx);
  if (berr) return {{}, berr};
  const auto& conf = ctx.Conf();
  auto [ans, err] = callMapService("POST", withSecret(accountURL(conf), conf), body, conf.ClusterMapAccessToken);
  if (err) {
    ctx.Log().Error(err);
    return {{}, err};
  }
  if (ans.status < 200 || ans.status > 299) {
    ctx.Log().Error("Failed to create Map box token.");
    ctx.Log().Error("Response code:", ans.status);
    return {{}, base::Error("Failed to create Map box token.")};
  }
  CreateTokenResp resp;
  std::string why;
  if (!json::Decode(ans.body, resp, &why)) {
    ctx.Log().Error(why);
    return {{}, base::Error(why)};
  }
  return {std::move(resp), {}};
}

base::Error CreateMapBoxKeys(app::Context& ctx) {
  auto info = NewInfoCtrl(ctx);
  if (auto [keys, err] = GetMapKeys(ctx); !err) {
    ctx.Log().Info("MpaBox keys already present");
    if (auto [id, ierr] = info.GetInfoValue(std::string(InfoMapBoxTokenID)); ierr) {
      return repairTokenID(ctx, keys.AccessToken);
    }
    return {};
  }
  // Without the account's secret the map service can only refuse: nothing is asked, and a
  // later start with the secret configured makes the token.
  if (ctx.Conf().ClusterMapAccessToken.empty()) {
    ctx.Log().Error("cluster_map_access_token is not set: no Map box token is requested");
    return base::Error("cluster_map_access_token is not set");
  }
  auto [resp, err] = CreateMapBoxToken(ctx);
  if (err) {
    ctx.Log().Error(err);
    return err;
  }
  // The token is stored before its ID. If the second write fails, the next start finds a token
  // without an ID and takes the repair path above instead of requesting another token.
  if (auto aerr = info.AddInfoValue(std::string(InfoMapBoxToken), resp.Token)) {
    ctx.Log().Error(aerr);
    return aerr;
  }
  if (auto aerr = info.AddInfoValue(std::string(InfoMapBoxTokenID), resp.ID)) {
    ctx.Log().Error(aerr);
    return aerr;
  }
  return {};
}

base::Error UpdateWhitelistUrlsToMapBoxToken(app::Context& ctx) {
  auto [tokenID, ierr] = NewInfoCtrl(ctx).GetInfoValue(std::string(InfoMapBoxTokenID));
  if (ierr) {
    ctx.Log().Error(ierr);
    return ierr;
  }
  auto [body, berr] = tokenOptsBody(ctx);
  if (berr) return berr;
  const auto& conf = ctx.Conf();
  // The token's ID goes into the path and the secret into the query, as in
  // "acct/tk9?access_token=...". The body carries the full list of addresses, not just the changed
  // ones.
  auto [ans, err] =
      callMapService("PATCH", withSecret(accountURL(conf) + "/" + tokenID, conf), body, conf.ClusterMapAccessToken);
  if (err) {
    ctx.Log().Error(err);
    return err;
  }
  if (ans.status < 200 || ans.status > 299) {
    ctx.Log().Error("Failed to update Map box token.");
    ctx.Log().Error("Response code:", ans.status);
    return base::Error("Failed to update Map box token.");
  }
  return {};
}

}  // namespace models
