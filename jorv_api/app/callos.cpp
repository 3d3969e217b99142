/*
 * Turns the client record into the JSON text that cookies and tokens carry, and back. ToJson and
 * FromJson hand the expiry to FormatTime and ParseTime, which must agree on one special text for
 * "no time", since nullopt has no instant to print. Reading reports bad input through the result
 * or a false return.
 */
#include "app/callos.hpp"

#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "base/localzone.hpp"
#include "sql/localtime.hpp"

namespace app {

using ojson = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

std::string FormatTime(const std::optional<Clock::time_point>& t) {
  if (!t) return "0001-01-01T00:00:00Z";
  // Division truncates toward zero, so an instant before 1970 gives a negative remainder. For
  // -0.25 s, secs is 0 and frac -250000000; the correction makes them -1 and 750000000.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::tm tm{};
  sql::localtime::ToLocal(secs, tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    // Nine padded digits keep the leading zeros; the trailing ones are then dropped, so 250000000
    // becomes ".25". As frac is not 0, a digit always remains.
    std::snprintf(f, sizeof f, ".%09ld", frac);
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char z[16];
    // The sign is printed apart, so the division works on the absolute value: -12600 gives
    // "-03:30".
    long a = off < 0 ? -off : off;
    std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    out += z;
  }
  return out;
}

bool ParseTime(std::string_view text, std::optional<Clock::time_point>* out) {
  // Compared as text before parsing, because year 1 lies outside what the clock can hold.
  if (text == "0001-01-01T00:00:00Z") {
    *out = std::nullopt;
    return true;
  }
  auto t = base::localzone::ParseRFC3339(text);
  if (t.err) return false;
  *out = t.value;
  return true;
}

std::string Client::ToJson() const {
  ojson j = {{"Token", Token},         {"UserID", UserID}, {"Username", Username},
             {"ProjectID", ProjectID}, {"RoleID", RoleID}, {"RequestID", RequestID},
             {"ExpiresAt", FormatTime(ExpiresAt)}};
  // The replace handler puts a substitute character for invalid UTF-8, where the default would
  // throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Result<Client> Client::FromJson(std::string_view text) {
  // With exceptions off, a syntax error gives a discarded value, which the next test catches.
  ojson j = ojson::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return {{}, base::Error("invalid character in the client record: not a JSON object")};
  }
  Client c;
  struct Field {
    const char* key;
    std::string* out;
  } fields[] = {{"Token", &c.Token},         {"UserID", &c.UserID}, {"Username", &c.Username},
                {"ProjectID", &c.ProjectID}, {"RoleID", &c.RoleID}, {"RequestID", &c.RequestID}};
  for (auto& f : fields) {
    auto it = j.find(f.key);
    // An absent or null field stays empty; only a value of another type is an error.
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return {{}, base::Error(std::string("cannot read the client field ") + f.key + ": not a string")};
    }
    *f.out = it->get<std::string>();
  }
  auto it = j.find("ExpiresAt");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_string() || !ParseTime(it->get<std::string>(), &c.ExpiresAt)) {
      return {{}, base::Error("cannot read the client field ExpiresAt: not an RFC 3339 time")};
    }
  }
  return {std::move(c), {}};
}

}  // namespace app
