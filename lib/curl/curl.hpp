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
// A client that keeps its handles for later calls (and so their open connections) also has:
//
//   c.ShareNames();      // the process's one name cache
//   c.UseOwnCookies();   // the handle's own cookie store, in memory, empty
//   c.AddCookie({...});  c.Cookies();
//   c.ClearHeaders();    // after a call: the next one adds its own
//   c.Reset();           // before the handle serves another caller: libcurl's defaults again
//
// libcurl's process-wide set-up runs once, before the first handle is made.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace curl {

// libcurl's process-wide set-up, run once whoever asks first; every Easy asks for it. A caller
// of libcurl's other functions (its URL parser, say) before any handle exists calls it itself.
void Init();

// A cookie as the handle's store keeps it.
struct Cookie {
  std::string domain;       // without the leading dot of one that covers the subdomains
  bool subdomains = false;  // also sent to the hosts under `domain`
  std::string path;
  bool secure = false;      // only sent over https
  int64_t expires = 0;      // Unix seconds; 0: until the store is emptied
  std::string name;
  std::string value;
  bool httpOnly = false;
};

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
  // A request header line ("Name: value"; "Name:" removes one libcurl would send; "Name;" sends
  // one with an empty value).
  void AddHeader(const std::string& line);
  // Forgets the header lines added so far: the next call sends only those added after.
  void ClearHeaders();
  // Runs the call with the headers added so far.
  CURLcode Perform();
  // The status of the answer; 0 when none came.
  long Status() const;
  // The text of a failed call: libcurl's detailed message when it gave one, else the code's.
  std::string Why(CURLcode rc) const;

  // Every option back to libcurl's defaults, no header lines and no cookies, so that nothing of
  // the last caller's calls rides on the next one's. The handle's open connections stay.
  void Reset();

  // Host names are looked up in the one name cache of the process, shared by every handle that
  // asks. Nothing else is shared, least of all connections: libcurl's connection pool may not be
  // used by handles on several threads at once (two of them take the same connection, or one
  // closes another's), so each handle keeps its own.
  void ShareNames();

  // The handle's own cookie store, in memory only and emptied now: the cookies its answers set
  // are sent on its later calls; no file is read or written, and no other handle sees them.
  void UseOwnCookies();
  // Puts a cookie in the store as if an answer had set it.
  void AddCookie(const Cookie& c);
  // The cookies in the store; none when it is off.
  std::vector<Cookie> Cookies() const;

 private:
  CURL* h_;
  curl_slist* headers_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {0};
};

}  // namespace curl
