#include "curl/curl.hpp"

#include <array>
#include <cstdlib>
#include <mutex>
#include <string_view>

namespace curl {

namespace {

// The name cache every handle may share. It lives as long as the process: a handle may use it
// up to the end, and a share may not be cleaned up while a handle is attached.
struct NameShare {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

NameShare& nameShare() {
  static NameShare* s = [] {
    Init();
    auto* ns = new NameShare;
    ns->share = curl_share_init();
    curl_share_setopt(ns->share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void* p) {
      static_cast<NameShare*>(p)->locks[d].lock();
    });
    curl_share_setopt(ns->share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void* p) {
      static_cast<NameShare*>(p)->locks[d].unlock();
    });
    curl_share_setopt(ns->share, CURLSHOPT_USERDATA, ns);
    curl_share_setopt(ns->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    return ns;
  }();
  return *s;
}

// A line of the store in the Netscape form: domain, subdomains, path, secure, expires, name
// and value, separated by tabs (the value may hold more tabs); "#HttpOnly_" before the domain
// of an http-only cookie.
bool parseCookie(std::string_view line, Cookie& c) {
  std::string_view f[6];
  size_t pos = 0;
  for (auto& field : f) {
    size_t tab = line.find('\t', pos);
    if (tab == std::string_view::npos) return false;
    field = line.substr(pos, tab - pos);
    pos = tab + 1;
  }
  std::string_view domain = f[0];
  constexpr std::string_view kHttpOnly = "#HttpOnly_";
  c.httpOnly = domain.substr(0, kHttpOnly.size()) == kHttpOnly;
  if (c.httpOnly) domain.remove_prefix(kHttpOnly.size());
  if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  c.domain = std::string(domain);
  c.subdomains = f[1] == "TRUE";
  c.path = std::string(f[2]);
  c.secure = f[3] == "TRUE";
  c.expires = std::strtoll(std::string(f[4]).c_str(), nullptr, 10);
  c.name = std::string(f[5]);
  c.value = std::string(line.substr(pos));
  return true;
}

}  // namespace

void Init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Easy::Easy() : h_((Init(), curl_easy_init())) {}

Easy::~Easy() {
  curl_slist_free_all(headers_);
  if (h_) curl_easy_cleanup(h_);
}

void Easy::Start(const std::string& url) {
  curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, error_);
}

void Easy::AddHeader(const std::string& line) { headers_ = curl_slist_append(headers_, line.c_str()); }

void Easy::ClearHeaders() {
  curl_easy_setopt(h_, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers_);
  headers_ = nullptr;
}

CURLcode Easy::Perform() {
  error_[0] = '\0';
  if (headers_) curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers_);
  return curl_easy_perform(h_);
}

long Easy::Status() const {
  long status = 0;
  curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::string Easy::Why(CURLcode rc) const { return error_[0] ? error_ : curl_easy_strerror(rc); }

void Easy::Reset() {
  // The reset forgets the list of cookie files without freeing it, and keeps the cookies:
  // turning the engine off first frees both.
  curl_easy_setopt(h_, CURLOPT_COOKIEFILE, nullptr);
  curl_easy_reset(h_);
  curl_slist_free_all(headers_);
  headers_ = nullptr;
  error_[0] = '\0';
}

void Easy::ShareNames() { curl_easy_setopt(h_, CURLOPT_SHARE, nameShare().share); }

void Easy::UseOwnCookies() {
  curl_easy_setopt(h_, CURLOPT_COOKIEFILE, "");  // the engine on, nothing read from disk
  curl_easy_setopt(h_, CURLOPT_COOKIELIST, "ALL");
}

void Easy::AddCookie(const Cookie& c) {
  std::string line = (c.httpOnly ? "#HttpOnly_" : "") + std::string(c.subdomains ? "." : "") + c.domain + "\t" +
                     (c.subdomains ? "TRUE" : "FALSE") + "\t" + c.path + "\t" + (c.secure ? "TRUE" : "FALSE") + "\t" +
                     std::to_string(c.expires) + "\t" + c.name + "\t" + c.value;
  curl_easy_setopt(h_, CURLOPT_COOKIELIST, line.c_str());
}

std::vector<Cookie> Easy::Cookies() const {
  std::vector<Cookie> out;
  curl_slist* list = nullptr;
  if (curl_easy_getinfo(h_, CURLINFO_COOKIELIST, &list) != CURLE_OK) return out;
  for (curl_slist* l = list; l; l = l->next) {
    Cookie c;
    if (parseCookie(l->data, c)) out.push_back(std::move(c));
  }
  curl_slist_free_all(list);
  return out;
}

}  // namespace curl
