// The request/response facade and small helpers that need no Beast.
#include <ctime>

#include "failure/failure.hpp"
#include "web/web.hpp"
#include "web/web_internal.hpp"

namespace web {

namespace {

// Folds only ASCII A-Z, so the result does not depend on the locale and other bytes must match
// exactly. The length check comes first because the loop indexes b by a's length.
bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// ---- Headers ----

std::string Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (IEquals(k, name)) return v;
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_)
    if (IEquals(f.first, name)) return true;
  return false;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : fields_)
    if (IEquals(k, name)) out.push_back(v);
  return out;
}

// Del runs first, so several values of the name collapse into one. The new field goes to the end
// of the list and does not keep the old one's place.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return IEquals(f.first, name); });
}

// ---- Context ----

void Context::Set(std::string key, std::any value) {
  for (auto& [k, v] : values_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  values_.emplace_back(std::move(key), std::move(value));
}

bool Context::Has(std::string_view key) const { return find(key) != nullptr; }

// The pointer leads into values_, so adding a key may invalidate it when the vector grows.
const std::any* Context::find(std::string_view key) const {
  for (const auto& [k, v] : values_)
    if (k == key) return &v;
  return nullptr;
}

// The pointer form of any_cast returns null on a type mismatch instead of throwing, so each stored
// type can be tried in turn. A value of another type reads as nullopt, just like an absent key.
std::optional<std::string> Context::Text(std::string_view key) const {
  const std::any* v = find(key);
  if (!v) return std::nullopt;
  if (const auto* s = std::any_cast<std::string>(v)) return *s;
  if (const auto* c = std::any_cast<const char*>(v)) return std::string(*c);
  return std::nullopt;
}

// ---- Request ----

std::optional<std::string> Request::Var(std::string_view name) const {
  for (const auto& [k, v] : vars_)
    if (k == name) return v;
  return std::nullopt;
}

void Request::SetVar(std::string name, std::string value) {
  for (auto& [k, v] : vars_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  vars_.emplace_back(std::move(name), std::move(value));
}

std::string Request::Query(std::string_view name) const {
  // The raw text is split at "&" and "=" before anything is decoded, so an escaped %26 or %3D
  // inside a value does not act as a separator. The first matching key wins: for "a=1&a=2", asking
  // for "a" gives "1".
  std::string_view q = raw_query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = pair.find('=');
    // Without "=", eq is npos and substr takes the whole pair as the key; such a parameter yields
    // "", as an absent one does.
    std::string key = detail::PercentDecode(pair.substr(0, eq), true);
    if (key == name)
      return eq == std::string_view::npos ? std::string() : detail::PercentDecode(pair.substr(eq + 1), true);
  }
  return {};
}

bool Request::IsWebSocketUpgrade() const {
  bool upgrade = false;
  // Connection is a comma-separated list that may also be spread over several fields, as in
  // "keep-alive, Upgrade", so each token is trimmed and compared on its own.
  for (const auto& v : headers.Values("Connection")) {
    std::string_view s = v;
    while (!s.empty()) {
      size_t c = s.find(',');
      std::string_view tok = s.substr(0, c);
      while (!tok.empty() && (tok.front() == ' ' || tok.front() == '\t')) tok.remove_prefix(1);
      while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\t')) tok.remove_suffix(1);
      if (IEquals(tok, "upgrade")) upgrade = true;
      s = c == std::string_view::npos ? std::string_view() : s.substr(c + 1);
    }
  }
  // Both fields are needed: the "upgrade" token in Connection and "websocket" as the entire
  // Upgrade value.
  return upgrade && IEquals(headers.Get("Upgrade"), "websocket");
}

// ---- Response ----

void Response::WriteHeader(int status) {
  // The first status wins, including the 200 that Write, SetBody and Stream set implicitly, so a
  // handler must choose its status before producing a body.
  if (status_written_) return;
  status_ = status;
  status_written_ = true;
}

void Response::Write(std::string_view data) {
  if (!status_written_) WriteHeader(200);
  // The offset is taken before the append, so LastWrite can view the tail without a copy: after
  // "ab" and then "cde" it is 2 and LastWrite gives "cde".
  last_from_ = body_.size();
  has_last_ = true;
  body_.append(data);
}

void Response::SetBody(std::string data) {
  if (!status_written_) WriteHeader(200);
  body_ = std::move(data);
  last_from_ = 0;
  has_last_ = true;
}

void Response::Stream(BodyStream next) {
  if (!status_written_) WriteHeader(200);
  body_.clear();
  // The cleared body has no last write, and last_from_ may now point past its end; LastWrite
  // checks this flag before using the offset.
  has_last_ = false;
  stream_ = std::move(next);
}

void Response::DrainStream() {
  // The stream is moved out and cleared before it runs, so Streaming() is already false meanwhile
  // and a second drain does nothing, even if a part throws.
  BodyStream next = std::move(stream_);
  stream_ = nullptr;
  if (next) {
    // The call that returns false may still have appended the final part, so the loop needs no
    // further step.
    while (next(body_)) {
    }
  }
}

// ---- helpers ----

const std::string& HttpDate() {
  // One formatting per second and thread is plenty.
  thread_local time_t last = 0;
  thread_local std::string text;
  time_t now = time(nullptr);
  // The text starts empty and last at 0, so a thread's first call formats. The returned reference
  // is to this thread's own string, whose content changes on a call in a later second.
  if (now != last) {
    struct tm tm;
    gmtime_r(&now, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    last = now;
  }
  return text;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

void WriteJSONFailure(Response& w, int status, const std::vector<std::string>& errors) {
  // The status must precede Write, which would otherwise fix it at 200.
  w.WriteHeader(status);
  w.Write(failure::JSONBody(errors));
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  // Noted from the input because the segment loop drops empty segments. "/a//b/../c/" leaves the
  // segments a and c and becomes "/a/c/".
  bool trailing = p.size() > 1 && p.back() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // A ".." at the root has nothing to remove and is ignored, so "/../a" becomes "/a".
      if (!out.empty()) out.pop_back();
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string r;
  for (auto s : out) {
    r += '/';
    r += s;
  }
  if (r.empty()) r = "/";
  if (trailing && r != "/") r += '/';
  return r;
}

bool IsCleanPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  // Every segment but a last empty one (a trailing "/") holds something other than "." or "..".
  for (size_t i = 1; i < p.size();) {
    size_t j = p.find('/', i);
    const bool last = j == std::string_view::npos;
    std::string_view seg = p.substr(i, (last ? p.size() : j) - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (last) break;
    // After a trailing "/" i equals p.size() and the loop ends, so that last empty segment is
    // accepted, while the one inside "//" is rejected above.
    i = j + 1;
  }
  return true;
}

namespace detail {

std::string PercentDecode(std::string_view s, bool plus_is_space) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both digits must lie within the text; a cut-off or malformed escape such as "%4" or "%zz" is
    // copied literally.
    if (c == '%' && i + 2 < s.size()) {
      int a = hex(s[i + 1]), b = hex(s[i + 2]);
      if (a >= 0 && b >= 0) {
        // For "%2F" this is 2 * 16 + 15 = 47, which is "/". The result is not scanned again, so
        // "%2541" gives "%41", and an escaped "+" stays a plus.
        out += char(a * 16 + b);
        i += 2;
        continue;
      }
    }
    if (c == '+' && plus_is_space) c = ' ';
    out += c;
  }
  return out;
}

void SplitTarget(std::string_view target, Request& r) {
  // The query is cut off first, so slashes or "//" inside it cannot affect the search for the
  // path.
  size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  r.raw_query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  // An absolute-form target ("http://host/path") is reduced to its path.
  if (raw_path.starts_with("http://") || raw_path.starts_with("https://")) {
    size_t s = raw_path.find("//");
    size_t p = raw_path.find('/', s + 2);
    raw_path = p == std::string_view::npos ? std::string_view("/") : raw_path.substr(p);
  }
  // A "+" is literal in a path, unlike in a query. raw_query stays encoded, because Query decodes
  // it after splitting.
  r.path = PercentDecode(raw_path, false);
}

}  // namespace detail

}  // namespace web
