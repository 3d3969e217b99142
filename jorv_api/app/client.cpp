/*
 * Finds out who sent a request and issues the bearer tokens. GetClient tries the session cookie,
 * then the claims that ParseBearerToken has put into the request context, so that function must
 * run first for a token to count. Both ways end in the same two steps: parseClient reads the
 * client record, and sessionOpen asks whether the login's session is still open for that user. The
 * token secret is process-wide and must be drawn before tokens are signed or verified.
 */
#include "app/client.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "app/sessions.hpp"
#include "app/root.hpp"
#include "confs/confs.hpp"
#include "jwt/jwt.hpp"
#include "app/cookie.hpp"
#include "mycrypto/random.hpp"
#include "log/uxlog.hpp"

namespace app {

namespace {

constexpr const char* kNoAuthorizedUser =
    "No authorized user. Cookie expired or not exists, please, login again.";

// The flag guards the secret: a second draw would make every token signed before it fail
// verification.
std::once_flag secretOnce;
std::string tokenSecret;

// The longest a login's session stays open: the cookie's age when it is set, and at least the
// bearer token's hour.
std::chrono::seconds sessionAge() {
  // With a cookie age of 600 s this gives 3600, with 86400 it gives 86400. A shorter age would
  // close the session under a token that is still valid.
  return std::chrono::seconds(std::max<int64_t>(app::RootConf().ExpirationCookie, 3600));
}

// Whether the credential's session is still open for the client's user (logout closes it, and
// so does the deletion of the user).
bool sessionOpen(const nlohmann::json& holder, const app::Client& c) {
  // `holder` is the cookie's session or the token's claims; both keep the ID under the same key. A
  // credential without one counts as closed.
  auto it = holder.find(app::kSessionIDKey);
  if (it == holder.end() || !it->is_string()) return false;
  auto uid = ClientUserID(c);
  return uid && app::SessionOpen(it->get<std::string>(), *uid, sessionAge());
}

// The client record a session or token carries, read from its JSON text. Each request of a login
// carries the same text, so each thread keeps the last record it read and its text.
base::Result<app::Client> parseClient(const std::string& text) {
  // Being per thread, the kept record needs no lock. A text that fails to parse does not replace
  // it.
  thread_local std::string lastText;
  thread_local app::Client last;
  thread_local bool have = false;
  if (have && text == lastText) return {last, base::Error()};
  auto c = app::Client::FromJson(text);
  if (c.err) return c;
  lastText = text;
  last = c.value;
  have = true;
  return c;
}

base::Result<app::Client> clientFromCookie(const web::Request& r,
                                                  const uxlog::RequestLog& log) {
  // A cookie that cannot be read returns its own error, while the cases below answer with the
  // common message.
  auto [session, err] = app::GetSession(r);
  if (err) {
    log.Error("Could not get the information from the cookie: ", err.Text());
    return {app::Client(), err};
  }
  auto it = session.find("client");
  if (it == session.end()) {
    log.Warn("The user does not have the 'client' session.");
    return {app::Client(), base::Error(kNoAuthorizedUser)};
  }
  if (!it->is_string()) {
    log.Warn("The 'client' session is empty.");
    return {app::Client(), base::Error(kNoAuthorizedUser)};
  }
  auto c = parseClient(it->get_ref<const std::string&>());
  if (c.err) {
    log.Error(c.err);
    return {app::Client(), base::Error(std::string(kNoAuthorizedUser) + ": " + c.err.Text())};
  }
  // A readable cookie is not enough: logout closes the session but cannot take back a cookie
  // already handed out.
  if (!sessionOpen(session, c.value)) {
    log.Warn("The session of the cookie is closed.");
    return {app::Client(), base::Error(kNoAuthorizedUser)};
  }
  // Set on the returned copy, after parsing, so the kept record never carries one request's ID
  // into another.
  c.value.RequestID = r.headers.Get("request_id");
  return c;
}

base::Result<app::Client> clientFromToken(const web::Request& r,
                                                 const uxlog::RequestLog& log) {
  const base::Error failure("Could not get the information from the token.");
  if (!r.ctx.Has(kTokenContextKey)) {
    log.Warn("JWT: Missing the 'user' from the context of the request.");
    return {app::Client(), failure};
  }
  const nlohmann::json* claims = r.ctx.Get<nlohmann::json>(kTokenContextKey);
  if (!claims || !claims->is_object()) {
    log.Warn("JWT: Missing the custom 'claims' from the context of the request.");
    return {app::Client(), failure};
  }
  auto it = claims->find("client");
  // Starts out as an error, so a missing or non-string claim takes the same path as a record that
  // does not parse.
  base::Result<app::Client> c{{}, base::Error("the 'client' claim is not a text")};
  if (it != claims->end() && it->is_string()) c = parseClient(it->get_ref<const std::string&>());
  if (c.err) {
    log.Error("JWT: ", c.err.Text());
    return {app::Client(), base::Error(std::string(kNoAuthorizedUser) + ": " + c.err.Text())};
  }
  if (!sessionOpen(*claims, c.value)) {
    log.Warn("JWT: The session of the token is closed.");
    return {app::Client(), base::Error(kNoAuthorizedUser)};
  }
  c.value.RequestID = r.headers.Get("request_id");
  return c;
}

}  // namespace

void InitTokenSecret() {
  std::call_once(secretOnce, [] { tokenSecret = mycrypto::RandSeq(30); });
}

base::Result<std::string> CreateJWT(app::Client& client, const std::string& sessionID) {
  auto now = std::chrono::system_clock::now();
  // Set before ToJson so that the record inside the token carries it. The caller's client is
  // changed even when signing fails.
  client.ExpiresAt = now + std::chrono::hours(1);
  if (tokenSecret.empty()) return {"", base::Error("the token secret is not set")};
  // The same hour in whole seconds: at 1700000000.25 the claim is 1700003600, while ExpiresAt
  // keeps the fraction.
  int64_t exp = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + 3600;
  nlohmann::json claims = {{"client", client.ToJson()}, {"exp", exp}, {app::kSessionIDKey, sessionID}};
  auto t = jwt::SignHS256(claims, tokenSecret);
  if (!t.ok()) return {"", t.err};
  return {t.value, base::Error()};
}

void ParseBearerToken(web::Request& r) {
  if (tokenSecret.empty()) return;
  std::string auth = r.headers.Get("Authorization");
  size_t sp = auth.find(' ');
  // Exactly one space is accepted: none means there is no token, a second one means extra words.
  if (sp == std::string::npos || auth.find(' ', sp + 1) != std::string::npos) return;
  std::string scheme = auth.substr(0, sp);
  // The scheme's case does not matter. The cast to unsigned char is needed because std::tolower is
  // undefined for negative values.
  for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme != "bearer") return;
  auto v = jwt::VerifyHS256(std::string_view(auth).substr(sp + 1), tokenSecret);
  // The reason is dropped here; GetClient later sees that no claims were kept and reports that.
  if (!v.ok()) return;
  r.ctx.Set(kTokenContextKey, std::move(v.value));
}

std::optional<uint32_t> ClientUserID(const app::Client& c) {
  int64_t uid = 0;
  // The range test must come before the cast, which would wrap: "4294967296" would become user 0.
  if (!ParseDecimal(c.UserID, &uid) || uid < 0 || uid > 0xffffffffLL) return std::nullopt;
  return static_cast<uint32_t>(uid);
}

std::string SessionIDOf(const web::Request& r) {
  auto [session, err] = app::GetSession(r);
  // Gives "" when the ID is missing or not a string, so the caller sees one value for "no
  // session".
  auto take = [](const nlohmann::json& holder) -> std::string {
    auto it = holder.find(app::kSessionIDKey);
    return it != holder.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (!err && session.contains("client")) return take(session);
  const nlohmann::json* claims = r.ctx.Get<nlohmann::json>(kTokenContextKey);
  return claims && claims->is_object() ? take(*claims) : std::string();
}

// Any failure of the cookie leads on to the token, so a stale cookie does not block a good token,
// though its warning is still logged.
base::Result<app::Client> GetClient(const web::Request& r) {
  uxlog::RequestLog log = uxlog::NewRequestLogFor(r);
  auto fromCookie = clientFromCookie(r, log);
  if (!fromCookie.err) return fromCookie;
  auto fromToken = clientFromToken(r, log);
  if (!fromToken.err) return fromToken;
  return fromCookie;
}

bool ParseDecimal(const std::string& text, int64_t* out) {
  size_t i = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  // Refuses "" and a lone sign, where no digit is left. Eighteen digits stay below 10^18, so the
  // sum in the loop cannot overflow an int64_t.
  if (i == text.size() || text.size() - i > 18) return false;
  int64_t v = 0;
  for (; i < text.size(); ++i) {
    // Returns before *out is written, so the caller's value is unchanged on failure.
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
  }
  *out = text[0] == '-' ? -v : v;
  return true;
}

}  // namespace app
