#include "app/cookie.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <iostream>
#include <mutex>
#include <vector>

#include "app/root.hpp"
#include "confs/confs.hpp"
#include "jwt/jwt.hpp"
#include "mycrypto/random.hpp"
#include "log/uxlog.hpp"

namespace app {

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
    c += "; Expires=" + httpDate(1) + "; Max-Age=0";
  }
  // No script of a page reads the session, and other sites' requests do not carry it.
  c += "; HttpOnly; SameSite=Lax";
  return c;
}

// The time a cookie value was signed at (its first field); false when it has none.
bool signingTime(std::string_view raw, int64_t* at) {
  auto decoded = jwt::Base64UrlDecode(raw);
  if (!decoded) return false;
  size_t bar = decoded->find('|');
  if (bar == std::string::npos) return false;
  auto [p, ec] = std::from_chars(decoded->data(), decoded->data() + bar, *at);
  return ec == std::errc() && p == decoded->data() + bar;
}

// A cookie value that verified, with its session values.
struct VerifiedCookie {
  std::string raw;
  int64_t signedAt = 0;
  nlohmann::json session;
};

// Every request of a logged-in browser carries the same cookie value, and checking its signature
// and reading its JSON cost more than the rest of authentication. Each thread keeps the last few
// values it verified: the same text always verifies the same way with the one key of the run,
// so only the age is checked again.
class VerifiedCookies {
 public:
  static constexpr size_t kSize = 16;

  const VerifiedCookie* Find(std::string_view raw, std::time_t now, int64_t maxAge) const {
    for (const auto& e : entries_) {
      if (e.raw != raw) continue;
      // Out of its age now: the full check gives the error.
      if (e.signedAt > static_cast<int64_t>(now) + 60 || (maxAge > 0 && e.signedAt < static_cast<int64_t>(now) - maxAge))
        return nullptr;
      return &e;
    }
    return nullptr;
  }
  void Add(std::string raw, int64_t signedAt, const nlohmann::json& session) {
    if (entries_.size() < kSize) {
      entries_.push_back({std::move(raw), signedAt, session});
      return;
    }
    entries_[next_] = {std::move(raw), signedAt, session};
    next_ = (next_ + 1) % kSize;
  }

 private:
  std::vector<VerifiedCookie> entries_;
  size_t next_ = 0;
};

VerifiedCookies& verifiedCookies() {
  thread_local VerifiedCookies cache;
  return cache;
}

}  // namespace

void InitSessionKey() {
  std::call_once(keyOnce, [] { sessionKey = mycrypto::RandSeq(20); });
}

base::Result<nlohmann::json> GetSession(const web::Request& r) {
  std::string raw;
  if (!findCookie(r, kSessionName, &raw)) return {nlohmann::json::object(), base::Error()};
  // The server holds a cookie to the age it gave it, whatever the browser does with Max-Age.
  int64_t maxAge = app::RootConf().ExpirationCookie > 0 ? std::min<int64_t>(app::RootConf().ExpirationCookie, kMaxSessionAge)
                                                    : kMaxSessionAge;
  const std::time_t now = std::time(nullptr);
  if (const VerifiedCookie* hit = verifiedCookies().Find(raw, now, maxAge)) return {hit->session, base::Error()};
  auto v = jwt::VerifyCookieValue(kSessionName, raw, sessionKey, maxAge, now);
  if (!v.ok()) return {nlohmann::json::object(), v.err};
  nlohmann::json s = nlohmann::json::parse(v.value, nullptr, false);
  if (s.is_discarded() || !s.is_object()) {
    return {nlohmann::json::object(), base::Error("securecookie: error - caused by: the session is not a JSON object")};
  }
  if (int64_t signedAt = 0; signingTime(raw, &signedAt)) verifiedCookies().Add(std::move(raw), signedAt, s);
  return {std::move(s), base::Error()};
}

std::string SessionCookie(const web::Request& r, const app::Client& client, const std::string& sessionID) {
  auto [session, err] = GetSession(r);
  if (err) {
    std::cerr << "Could not get the information from the cookie: " << err.Text() << std::endl;
    session = nlohmann::json::object();
  }
  session["client"] = client.ToJson();
  session[kSessionIDKey] = sessionID;
  std::string value = jwt::SignCookieValue(kSessionName, session.dump(), sessionKey);
  return cookieHeader(value, app::RootConf().ExpirationCookie);
}

std::string ExpiredSessionCookie(const web::Request& r) {
  auto [session, err] = GetSession(r);
  if (err) {
    uxlog::NewRequestLogFor(r).Error("Could not get the information from the cookie: ", err.Text());
    session = nlohmann::json::object();
  }
  session.erase(kSessionIDKey);
  return cookieHeader(jwt::SignCookieValue(kSessionName, session.dump(), sessionKey), -1);
}

}  // namespace app
