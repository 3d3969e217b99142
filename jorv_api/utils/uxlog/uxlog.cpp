// The logger: line prefixes, Go-style value joining and formatting, and the record layout on
// standard error (key=value fields, or a short coloured form on a terminal).
#include "utils/uxlog/uxlog.hpp"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "utils/uuid/uuid.hpp"

namespace uxlog {

namespace {

std::mutex g_mu;
std::atomic<void (*)(Level, std::string_view)> g_sink{nullptr};
bool g_terminal = false;
const auto g_start = std::chrono::steady_clock::now();

std::string FracText(uint64_t v, int prec) {
  // v in units of 10^-prec; "12.5" for (12500, 3); trailing zeros trimmed.
  uint64_t p = 1;
  for (int i = 0; i < prec; ++i) p *= 10;
  std::string out = std::to_string(v / p);
  uint64_t frac = v % p;
  if (frac) {
    std::string f = std::to_string(frac);
    f = std::string(prec - f.size(), '0') + f;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}

// Go's %q of a text: double quotes, backslash escapes, valid UTF-8 printable kept.
std::string Quote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 16);
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    // Runs of plain printable ASCII are copied whole.
    size_t run = i;
    while (run < s.size()) {
      unsigned char r = s[run];
      if (r < 0x20 || r >= 0x7f || r == '"' || r == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      if (i >= s.size()) break;
    }
    unsigned char c = s[i];
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      continue;
    }
    if (c < 0x80) {
      out += char(c);
      continue;
    }
    // A UTF-8 sequence is kept whole when it is well formed.
    size_t n = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    if (ok) {
      out.append(s.substr(i, n));
      i += n - 1;
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  out += '"';
  return out;
}

bool NeedsQuoting(std::string_view s) {
  for (char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

// Local time broken down, worked out once a second per thread: the conversion takes a
// process-wide lock inside the C library.
const struct tm& LocalNow() {
  thread_local time_t last = -1;
  thread_local struct tm tm;
  time_t now = time(nullptr);
  if (now != last) {
    localtime_r(&now, &tm);
    last = now;
  }
  return tm;
}

std::string Rfc3339Now() {
  thread_local time_t last = -1;
  thread_local std::string text;
  time_t now = time(nullptr);
  if (now == last) return text;
  last = now;
  struct tm tm = LocalNow();
  char buf[40];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return text = out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  text = out + buf;
  return text;
}

const char* LevelWord(Level l) {
  switch (l) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
  }
  return "info";
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  bool neg = ns < 0;
  uint64_t u = neg ? uint64_t(-(ns + 1)) + 1 : uint64_t(ns);
  std::string out;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    if (u < 1000)
      out = std::to_string(u) + "ns";
    else if (u < 1000000)
      out = FracText(u, 3) + "µs";
    else
      out = FracText(u, 6) + "ms";
  } else {
    uint64_t secs_part = u % 60000000000ULL;
    uint64_t mins = u / 60000000000ULL;
    out = FracText(secs_part, 9) + "s";
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      if (mins >= 60) out = std::to_string(mins / 60) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

namespace detail {
std::string FloatText(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}
}  // namespace detail

std::string Join(const std::vector<Value>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0 && !values[i].is_text && !values[i - 1].is_text) out += ' ';
    out += values[i].text;
  }
  return out;
}

std::string Sprintf(std::string_view f, const std::vector<Value>& values) {
  std::string out;
  size_t arg = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      out += f[i];
      continue;
    }
    if (i + 1 >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    size_t j = i + 1;
    bool left = false, zero = false, plus = false;
    while (j < f.size() && std::string_view("+-# 0").find(f[j]) != std::string_view::npos) {
      if (f[j] == '-') left = true;
      if (f[j] == '0') zero = true;
      if (f[j] == '+') plus = true;
      ++j;
    }
    int width = 0, prec = -1;
    while (j < f.size() && f[j] >= '0' && f[j] <= '9') width = width * 10 + (f[j++] - '0');
    if (j < f.size() && f[j] == '.') {
      prec = 0;
      ++j;
      while (j < f.size() && f[j] >= '0' && f[j] <= '9') prec = prec * 10 + (f[j++] - '0');
    }
    if (j >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[j];
    i = j;
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (arg >= values.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    const Value& v = values[arg++];
    std::string t;
    switch (verb) {
      case 'q': t = Quote(v.text); break;
      case 'f':
      case 'F':
      case 'e':
      case 'g': {
        char buf[128];
        std::string spec = std::string("%.") + std::to_string(prec < 0 ? 6 : prec) + verb;
        if (verb == 'g' && prec < 0) spec = "%g";
        snprintf(buf, sizeof buf, spec.c_str(), strtod(v.text.c_str(), nullptr));
        t = buf;
        break;
      }
      case 'x':
      case 'X': {
        char* end = nullptr;
        long long n = strtoll(v.text.c_str(), &end, 10);
        char buf[64];
        if (!v.is_text && end && *end == '\0' && !v.text.empty()) {
          snprintf(buf, sizeof buf, verb == 'x' ? "%llx" : "%llX", n);
          t = buf;
        } else {
          const char* hex = verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
          for (unsigned char c : v.text) {
            t += hex[c >> 4];
            t += hex[c & 15];
          }
        }
        break;
      }
      default:
        t = v.text;
        if (prec >= 0 && verb == 's' && size_t(prec) < t.size()) t.resize(prec);
        if (plus && verb == 'd' && !t.empty() && t[0] != '-') t = "+" + t;
        break;
    }
    if (int(t.size()) < width) {
      std::string pad(width - t.size(), zero && !left ? '0' : ' ');
      t = left ? t + pad : pad + t;
    }
    out += t;
  }
  if (arg < values.size()) {
    out += "%!(EXTRA ";
    for (size_t k = arg; k < values.size(); ++k) {
      if (k > arg) out += ", ";
      out += values[k].text;
    }
    out += ")";
  }
  return out;
}

std::string LinePrefix(const std::source_location& where) {
  std::string_view file = where.file_name();
  if (file.empty() || where.line() == 0) return "";
  size_t at = file.rfind("jorv_api");
  if (at != std::string_view::npos) file = file.substr(at + 8);
  thread_local time_t last = -1;
  thread_local char stamp[32];
  time_t now = time(nullptr);
  if (now != last) {
    strftime(stamp, sizeof stamp, "%d/%m/%y %H:%M:%S", &LocalNow());
    last = now;
  }
  std::string out = stamp;
  out += ' ';
  out += file;
  out += ':';
  out += std::to_string(where.line());
  out += "-> ";
  return out;
}

void Write(Level level, std::string_view message) {
  std::string line;
  if (g_terminal) {
    int color = level == Level::Debug ? 37 : level == Level::Warning ? 33 : level == Level::Error ? 31 : 36;
    std::string word = LevelWord(level);
    for (auto& c : word) c = char(toupper(c));
    word.resize(4);
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - g_start).count();
    char head[64];
    snprintf(head, sizeof head, "\x1b[%dm%s\x1b[0m[%04lld] ", color, word.c_str(), static_cast<long long>(secs));
    line = head;
    line += message;
    if (message.size() < 44) line += std::string(44 - message.size(), ' ');
  } else {
    std::string t = Rfc3339Now();
    line = "time=" + (NeedsQuoting(t) ? Quote(t) : t);
    line += " level=";
    line += LevelWord(level);
    line += " msg=";
    line += NeedsQuoting(message) ? Quote(message) : std::string(message);
  }
  line += '\n';
  if (auto sink = g_sink.load()) {
    sink(level, line);
    return;
  }
  // One write(2) of a short record is whole on pipes and files alike; only long records, which
  // the kernel may split, are written under the lock.
  std::unique_lock lock(g_mu, std::defer_lock);
  if (line.size() > 4096) lock.lock();
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a record that cannot be written is dropped, never reported back
    }
    p += n;
    left -= size_t(n);
  }
}

void Init() { g_terminal = isatty(2) == 1; }

void SetSinkForTest(void (*sink)(Level, std::string_view)) {
  g_sink = sink;
  if (sink) g_terminal = false;
}

std::string RequestLog::head(const std::source_location& where) const {
  if (!setLine) return "";
  return LinePrefix(where) + RequestID + " " + LoggedInUser + " ";
}

void RequestLog::emit(Level level, const std::source_location& where, const std::string& msg) const {
  Write(level, head(where) + msg);
}

RequestLog NewRequestLog(const RequestCtrl& ctrl) {
  return RequestLog(ctrl.GetRequestID(), ctrl.GetLoggedInUser());
}

RequestLog NewRequestCtrl(const web::Request& r) {
  return RequestLog(r.headers.Get("request_id"), r.headers.Get("logged_user"));
}

web::Handler HttpLogger(web::Handler next) {
  return [next = std::move(next)](web::Response& w, web::Request& r) {
    auto start = std::chrono::steady_clock::now();
    std::string id = "req-" + uuid::NewUUIDV4();
    std::string user;
    if (auto u = r.ctx.Text("User")) user = "user(ID)=" + *u;
    Info("Request " + id + "-start " + user + ": " + r.method + " " + r.path);
    r.headers.Set("request_id", id);
    r.headers.Set("logged_user", user);
    auto role = r.ctx.Text("Role");
    r.headers.Set("logged_role", role ? *role : std::string("<nil>"));

    next(w, r);

    auto elapsed = std::chrono::steady_clock::now() - start;
    int status = w.Status();
    std::string body;
    if (status >= 400) body = " Response body: " + w.LastWrite() + ".";
    Info("Completed request " + id + "-end " + user + ": " + r.method + " " + r.path + " " +
         std::string(web::StatusText(status)) + " (" + std::to_string(status) + ") in " +
         FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)) + "." + body);
  };
}

}  // namespace uxlog
