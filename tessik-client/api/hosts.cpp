/*
 * Lets a request through to the wrapped handler only when its Host and Origin pass. Both fields
 * are cut to a bare lower-case host by one parser, whose empty result means malformed input and is
 * refused by both checks. Host has to be checked first, because the Origin check accepts an origin
 * equal to the Host without judging the name.
 */
#include "api/hosts.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include "configuration/configuration.hpp"
#include "handlers/handler.hpp"
#include "tessiklog/tessiklog.hpp"

namespace api {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, which a plain char holding a
  // non-ASCII byte can have, hence the cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The host of "name", "name:port", "[v6]" or "[v6]:port", lower case, without the brackets.
std::string HostPart(std::string_view h) {
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return "";
    std::string_view rest = h.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return "";
    // For "[::1]:8090" the bracket closes at index 4, so three characters from index 1 give "::1".
    return Lower(h.substr(1, close - 1));
  }
  if (std::count(h.begin(), h.end(), ':') > 1) return "";  // an IPv6 address needs brackets
  return Lower(h.substr(0, h.find(':')));
}

bool Numeric(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool Named(const std::string& host, const std::vector<std::string>& names) {
  if (host == "localhost") return true;
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return Lower(n) == host; });
}

bool Loopback(const std::string& host) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return buf[0] == 127;
  return host == "::1";
}

}  // namespace

bool HostAllowed(std::string_view host, const std::vector<std::string>& names) {
  std::string h = HostPart(host);
  if (h.empty()) return false;
  return Numeric(h) || Named(h, names);
}

bool OriginAllowed(std::string_view origin, std::string_view host, const std::vector<std::string>& names) {
  if (origin.empty()) return true;
  size_t p = origin.find("://");
  if (p == std::string_view::npos) return false;
  std::string_view rest = origin.substr(p + 3);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty() || rest.find_first_of("/?#@") != std::string_view::npos) return false;
  // The port counts in this comparison, so a page on another port of the same host must pass by
  // the rule below.
  if (Lower(rest) == Lower(host)) return true;
  std::string h = HostPart(rest);
  return !h.empty() && (Loopback(h) || Named(h, names));
}

web::Handler CheckHost(web::Handler next) {
  return [next = std::move(next)](web::Response& w, web::Request& r) {
    // Looked up on each request, not when the handler is wrapped, so the routes may be set up
    // before the configuration is loaded.
    const auto& names = configuration::Conf.AllowedHosts;
    // A request without Host comes from no browser: nothing to rebind.
    const std::string host = r.headers.Get("Host");
    if (r.headers.Has("Host") && !HostAllowed(host, names)) {
      tessiklog::Error("request host not allowed: ", host);
      handlers::Write(w, handlers::HttpError(403, {base::Error("request host not allowed: " + host)}));
      return;
    }
    const std::string origin = r.headers.Get("Origin");
    if (!OriginAllowed(origin, host, names)) {
      tessiklog::Error("request origin not allowed: ", origin);
      handlers::Write(w, handlers::HttpError(403, {base::Error("request origin not allowed: " + origin)}));
      return;
    }
    next(w, r);
  };
}

}  // namespace api
