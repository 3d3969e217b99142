/*
 * Carries out one HTTP exchange per Send with libcurl and returns either the answer or a failure
 * that says how it ended. Send puts the state of the call in an Exchange on its stack, hands its
 * address to the libcurl callbacks and blocks in Perform while they feed the request body, collect
 * headers, store the answer and watch the deadlines. A callback that gives up sets a flag in the
 * Exchange before it aborts, because libcurl's result code alone does not tell the causes apart.
 * Send reads those flags afterwards, the most specific first.
 */
#include "aws/http.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "curl/curl.hpp"

namespace aws {

// Names compare without regard to case and the first match wins. An absent header and one with an
// empty value both give an empty string.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return {};
}

namespace {

struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};

struct Exchange {
  CURL* curl = nullptr;
  HttpResponse* res = nullptr;
  const HttpRequest* req = nullptr;
  std::unique_ptr<FILE, FileClose> out;  // response_file, opened on the first byte of a 2xx
  bool out_failed = false;
  std::unique_ptr<FILE, FileClose> in;   // body_file
  // Bytes of body_file still to send. It starts at body_length, so a slice of a larger file can be
  // sent.
  unsigned long long in_left = 0;
  size_t body_pos = 0;                   // in-memory body
  size_t max_answer = 0;
  bool too_large = false;
  // The bounds of a transfer of any size (see HttpRequest), watched by OnProgress.
  std::chrono::steady_clock::time_point start;
  unsigned long long body_size = 0;
  std::chrono::steady_clock::time_point sent;  // when the body was all sent; unset until then
  bool body_sent = false;
  // Late and stopped both make OnProgress abort with the same curl code; these flags keep them
  // distinct for Send.
  bool late = false;
  bool stopped = false;
};

using Clock = std::chrono::steady_clock;

// What `bytes` take at `rate` bytes/s.
Clock::duration AtRate(unsigned long long bytes, unsigned long long rate) {
  // A rate of 0 adds no time, and avoids a division by zero. Otherwise 1,000,000 bytes at 50,000
  // bytes/s give 20 s.
  if (rate == 0) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
      static_cast<double>(bytes) / static_cast<double>(rate)));
}

// Called by libcurl while the exchange runs, about once a second when nothing moves; a
// non-zero return ends it.
int OnProgress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* ex = static_cast<Exchange*>(user);
  const HttpRequest& req = *ex->req;
  if (req.stop.stop_requested()) {
    ex->stopped = true;
    return 1;
  }
  if (req.answer_timeout.count() <= 0 && req.min_rate == 0) return 0;
  const auto now = Clock::now();
  const auto received = static_cast<unsigned long long>(std::max<curl_off_t>(dlnow, 0));
  // libcurl's own total of the upload reads 0 until the request has gone out: the size is ours.
  const unsigned long long body = ex->body_size;
  // With no body this holds at the first call, so the wait for the answer is timed from there.
  if (!ex->body_sent && static_cast<unsigned long long>(std::max<curl_off_t>(ulnow, 0)) >= body) {
    ex->body_sent = true;
    ex->sent = now;
  }
  // Two deadlines, both growing as bytes arrive. With a 10 s answer_timeout, 1,000 bytes/s and a
  // 50,000 byte body, the whole exchange has 60 s before any answer byte. If the body is seen as
  // sent after 5 s, the second deadline ends the wait at 15 s, so a fast upload does not leave its
  // unused time to a silent server.
  if (now > ex->start + req.answer_timeout + AtRate(body + received, req.min_rate) ||
      (ex->body_sent && now > ex->sent + req.answer_timeout + AtRate(received, req.min_rate))) {
    ex->late = true;
    return 1;
  }
  return 0;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    ex->res->headers.clear();  // a new status line (after 100 Continue or a redirect)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    ex->res->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  // libcurl takes any other count as an error and ends the transfer, so skipped lines are reported
  // as consumed too.
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &status);
  // Only a 2xx body goes to the file. Any other answer stays in memory for the caller to read, and
  // leaves an existing response_file untouched.
  if (!ex->req->response_file.empty() && status >= 200 && status < 300) {
    if (!ex->out) {
      ex->out.reset(std::fopen(ex->req->response_file.c_str(), "wb"));
      if (!ex->out) {
        ex->out_failed = true;
        return 0;  // aborts the transfer
      }
    }
    if (std::fwrite(data, 1, len, ex->out.get()) != len) {
      ex->out_failed = true;
      return 0;
    }
    return len;
  }
  // Before the first byte is kept, a declared length over the limit ends the transfer early. The
  // length is -1 when the server gave none, and then the check below does the work.
  if (ex->res->body.empty()) {
    curl_off_t declared = -1;
    curl_easy_getinfo(ex->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    if (declared > 0 && static_cast<unsigned long long>(declared) > ex->max_answer) {
      ex->too_large = true;
      return 0;
    }
  }
  // The held body never exceeds max_answer, so the subtraction cannot wrap. With a limit of 100
  // and 90 bytes held, a chunk of 11 is refused and one of 10 fits.
  if (len > ex->max_answer - ex->res->body.size()) {
    ex->too_large = true;
    return 0;
  }
  ex->res->body.append(data, len);
  return len;
}

size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t cap = size * n;
  if (ex->in) {
    size_t want = static_cast<size_t>(std::min<unsigned long long>(cap, ex->in_left));
    // Returning 0 tells libcurl that the body is complete.
    if (want == 0) return 0;
    size_t got = std::fread(buf, 1, want, ex->in.get());
    if (got == 0) return CURL_READFUNC_ABORT;  // the file shrank under us
    ex->in_left -= got;
    return got;
  }
  size_t left = ex->req->body.size() - ex->body_pos;
  size_t take = std::min(cap, left);
  std::memcpy(buf, ex->req->body.data() + ex->body_pos, take);
  ex->body_pos += take;
  return take;
}

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(const TransportOptions& o) : options_(o) {}

  base::Result<HttpResponse> Send(const HttpRequest& req) override {
    HttpResponse res;
    Exchange ex;
    ex.res = &res;
    ex.req = &req;
    ex.max_answer = options_.max_answer_bytes;
    curl::Easy curl;
    if (!curl) return {{}, Failure("could not make a curl handle", false)};
    ex.curl = curl.get();

    unsigned long long body_size = req.body.size();
    if (!req.body_file.empty()) {
      ex.in.reset(std::fopen(req.body_file.c_str(), "rb"));
      if (!ex.in || fseeko(ex.in.get(), static_cast<off_t>(req.body_offset), SEEK_SET) != 0)
        return {{}, Failure("could not read " + req.body_file, false, true)};
      ex.in_left = req.body_length;
      body_size = req.body_length;
    }

    // libcurl sends a header with an empty value only when it is written "Name;". "Name:" would
    // remove the header instead.
    for (const auto& [k, v] : req.headers) curl.AddHeader(v.empty() ? k + ";" : k + ": " + v);
    curl.AddHeader("Expect:");  // no 100-continue round trip
    curl.AddHeader("Accept:");

    CURL* c = curl.get();
    curl.Start(req.url);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    // The shorter of the two limits applies, and 0 means no limit: 60 s and 10 s give 10 s, 0 and
    // 10 s also give 10 s.
    auto timeout = options_.total_timeout;
    if (req.timeout.count() > 0 && (timeout.count() == 0 || req.timeout < timeout)) timeout = req.timeout;
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    if (options_.stall_timeout.count() > 0) {
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.stall_timeout.count()));
    }
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
    // Without this libcurl never calls OnProgress, and neither a stop request nor the deadlines
    // would take effect.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    if (req.method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (req.method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else {
      // Every other method sends its body (possibly empty) through the read callback, so a
      // file is streamed and never held in memory.
      curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body_size));
      curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
      curl_easy_setopt(c, CURLOPT_READDATA, &ex);
      // CURLOPT_UPLOAD alone would send PUT; this puts the request's own method on the wire.
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    ex.start = Clock::now();
    // GET and HEAD send no body here, so counting one would keep body_sent from ever being set.
    ex.body_size = req.method == "GET" || req.method == "HEAD" ? 0 : body_size;
    CURLcode rc = curl.Perform();
    res.status = curl.Status();
    // Taken before the reset below, which empties the pointer.
    bool wrote_file = static_cast<bool>(ex.out);
    ex.out.reset();  // flush and close before looking at the outcome
    // Comes before the check of rc, since the refusal in OnBody also surfaces there as a plain
    // write error.
    if (ex.too_large) {
      AnswerTooLarge big;
      big.message = req.method + " " + req.url + ": the answer is longer than " +
                    std::to_string(ex.max_answer) + " bytes";
      return {{}, base::Error(std::move(big))};
    }
    if (rc != CURLE_OK || ex.out_failed) {
      // A partial file must not pass for a whole one. It is removed only if this exchange opened
      // it.
      if (wrote_file) std::remove(req.response_file.c_str());
      if (ex.stopped) return {{}, Failure(req.method + " " + req.url + ": stopped", false, false, true)};
      if (ex.late)
        return {{}, Failure(req.method + " " + req.url + ": the transfer was slower than " +
                                std::to_string(req.min_rate) + " bytes/s or its answer took longer than " +
                                std::to_string(req.answer_timeout.count()) + " ms",
                            true)};
      std::string what = ex.out_failed ? "could not write " + req.response_file
                                       : std::string(curl_easy_strerror(rc));
      // An abort that is neither stopped nor late comes from OnRead on a body file that ended
      // early, so it counts as local, like a failed write.
      return {{}, Failure(req.method + " " + req.url + ": " + what, rc == CURLE_OPERATION_TIMEDOUT,
                          ex.out_failed || rc == CURLE_ABORTED_BY_CALLBACK)};
    }
    // OnBody never runs for an answer without a body, so nothing has opened the file yet.
    if (!req.response_file.empty() && res.status >= 200 && res.status < 300 && !wrote_file) {
      // An empty object: the file must exist all the same.
      std::unique_ptr<FILE, FileClose> empty(std::fopen(req.response_file.c_str(), "wb"));
      if (!empty) return {{}, Failure("could not write " + req.response_file, false, true)};
    }
    return {std::move(res), {}};
  }

 private:
  static base::Error Failure(std::string message, bool timed_out, bool local = false, bool stopped = false) {
    TransportFailure f;
    f.message = std::move(message);
    f.timed_out = timed_out;
    f.local = local;
    f.stopped = stopped;
    return base::Error(std::move(f));
  }

  TransportOptions options_;
};

}  // namespace

// The transport keeps its own copy of the options, so later changes to the caller's have no
// effect.
std::shared_ptr<Transport> MakeCurlTransport(const TransportOptions& options) {
  return std::make_shared<CurlTransport>(options);
}

}  // namespace aws
