// The base of our libcurl clients: one easy handle and its request headers, released on every
// way out, with the settings that every call of ours has.
//
//   curl::Easy c;
//   if (!c) return Error("no HTTP client");
//   c.Start(url);                               // URL, no signals, http and https only
//   c.AddHeader("Content-Type: application/json");
//   curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, 30L);  // the client's own settings
//   if (CURLcode rc = c.Perform(); rc != CURLE_OK) return Error(url + ": " + c.Why(rc));
//   long status = c.Status();
//
// libcurl's process-wide set-up runs once, before the first handle is made.
#pragma once

#include <curl/curl.h>

#include <string>

namespace curl {

class Easy {
 public:
  Easy();
  ~Easy();
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  // False when libcurl could not make a handle; nothing else may be called then.
  explicit operator bool() const { return h_ != nullptr; }
  CURL* get() const { return h_; }

  // The URL and what every call shares: no signals (calls run on worker threads), only the
  // http and https protocols, and the buffer that Why reads.
  void Start(const std::string& url);
  // A request header line ("Name: value"; "Name:" removes one libcurl would send).
  void AddHeader(const std::string& line);
  // Runs the call with the headers added so far.
  CURLcode Perform();
  // The status of the answer; 0 when none came.
  long Status() const;
  // The text of a failed call: libcurl's detailed message when it gave one, else the code's.
  std::string Why(CURLcode rc) const;

 private:
  CURL* h_;
  curl_slist* headers_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {0};
};

}  // namespace curl
