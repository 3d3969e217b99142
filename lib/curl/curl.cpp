#include "curl/curl.hpp"

#include <mutex>

namespace curl {

namespace {

CURL* makeHandle() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return curl_easy_init();
}

}  // namespace

Easy::Easy() : h_(makeHandle()) {}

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

}  // namespace curl
