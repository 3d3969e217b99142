/*
 * Carries the session as a signed JSON object in one cookie. Reading finds the cookie, verifies
 * its signature and age, then parses the JSON; writing starts from what was read, changes it,
 * signs it again and builds the header text. Signing and verifying share one in-memory key, so
 * InitSessionKey has to run before either. A request without the cookie gives an empty session and
 * no error, while a bad cookie gives an empty session with an error.
 */
#include "utils/cookie/cookie.hpp"

#include <algorithm>
#include <ctime>
#include <iostream>
#include <mutex>

#include "confs/confs.hpp"
#include "jwt/jwt.hpp"
#include "utils/random.hpp"
#include "utils/uxlog/uxlog.hpp"

namespace cookie {

namespace {

std::once_flag keyOnce;
std::string sessionKey;

std::string httpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The value of the named cookie among the request's Cookie headers, if any.
bool findCookie(const web::Request& r, std::string_view name, std::string* value) {
  for (const auto& header : r.headers.Values("Cookie")) {
    std::string_view rest = header;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      // For "a=1; b=2" the first pass takes "a=1" and leaves " b=2"; without a semicolon the rest
      // becomes empty, which ends the loop.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
      while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view v = part.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      *value = std::string(v);
      return true;
    }
  }
  return false;
}

std::string cookieHeader(const std::string& value, int64_t max_age) {
  std::string c = std::string(kSessionName) + "=" + value + "; Path=/";
  std::time_t now = std::time(nullptr);
  if (max_age > 0) {
    c += "; Expires=" + httpDate(now + max_age) + "; Max-Age=" + std::to_string(max_age);
  } else if (max_age < 0) {
    // One second past the epoch, Thu, 01 Jan 1970 00:00:01 GMT, makes the browser drop the cookie
    // at once.
    c += "; Expires=" + httpDate(1) + "; Max-Age=0";
  }
  // No script of a page reads the session, and other sites' requests do not carry it.
  c += "; HttpOnly; SameSite=Lax";
  return c;
}

}  // namespace

void InitSessionKey() {
  // Drawn once per process: a second draw would invalidate the cookies signed before it.
  std::call_once(keyOnce, [] { sessionKey = utils::RandSeq(20); });
}

base::Result<nlohmann::json> GetSession(const web::Request& r) {
  std::string raw;
  if (!findCookie(r, kSessionName, &raw)) return {nlohmann::json::object(), utils::Error()};
  // The server holds a cookie to the age it gave it, whatever the browser does with Max-Age.
  int64_t maxAge = confs::Conf.ExpirationCookie > 0 ? std::min<int64_t>(confs::Conf.ExpirationCookie, kMaxSessionAge)
                                                    : kMaxSessionAge;
  auto v = jwt::VerifyCookieValue(kSessionName, raw, sessionKey, maxAge);
  if (!v.ok()) return {nlohmann::json::object(), v.err};
  // With exceptions off, malformed text yields a discarded value, which the next check turns into
  // an error.
  nlohmann::json s = nlohmann::json::parse(v.value, nullptr, false);
  if (s.is_discarded() || !s.is_object()) {
    return {nlohmann::json::object(), utils::Error("securecookie: error - caused by: the session is not a JSON object")};
  }
  return {s, utils::Error()};
}

std::string SessionCookie(const web::Request& r, const callos::Client& client, const std::string& sessionID) {
  auto [session, err] = GetSession(r);
  if (err) {
    std::cerr << "Could not get the information from the cookie: " << err.Text() << std::endl;
    session = nlohmann::json::object();
  }
  session["client"] = client.ToJson();
  session[kSessionIDKey] = sessionID;
  std::string value = jwt::SignCookieValue(kSessionName, session.dump(), sessionKey);
  // An ExpirationCookie of 0 adds no expiry, so the browser keeps the cookie for its own session,
  // while GetSession still applies kMaxSessionAge.
  return cookieHeader(value, confs::Conf.ExpirationCookie);
}

std::string ExpiredSessionCookie(const web::Request& r) {
  auto [session, err] = GetSession(r);
  if (err) {
    uxlog::NewRequestCtrl(r).Error("Could not get the information from the cookie: ", err.Text());
    session = nlohmann::json::object();
  }
  // Erasing a missing key does nothing, so this also works on an empty session.
  session.erase(kSessionIDKey);
  return cookieHeader(jwt::SignCookieValue(kSessionName, session.dump(), sessionKey), -1);
}

}  // namespace cookie
