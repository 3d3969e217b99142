/*
 * Fetches one URL through libcurl into a string or a file, within a size limit and a deadline.
 * Download fills a Sink and hands it to the transfer; while Perform runs, onData moves the bytes
 * and onProgress watches the stop token. A callback can only break the transfer off, so onData
 * leaves the reason in the Sink's flags. Download reads them together with the result code
 * afterwards to choose the error text.
 */
#include "models/templates/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "curl/curl.hpp"

namespace models {

namespace {

struct Sink {
  std::string* body = nullptr;
  int fd = -1;
  int64_t max = 0;
  int64_t got = 0;
  bool too_large = false;
  bool write_failed = false;
  std::stop_token stop;
};

// Returning anything but n makes libcurl end the transfer with a write error. The first size is
// ignored because libcurl always passes 1 there.
size_t onData(char* data, size_t, size_t n, void* p) {
  auto* s = static_cast<Sink*>(p);
  // Tested before anything is stored: with max 10 and got 8, a chunk of 3 is refused whole.
  if (s->got + static_cast<int64_t>(n) > s->max) {
    s->too_large = true;
    return 0;
  }
  s->got += static_cast<int64_t>(n);
  if (s->body) {
    s->body->append(data, n);
    return n;
  }
  for (size_t off = 0; off < n;) {
    ssize_t w = ::write(s->fd, data + off, n - off);
    if (w < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as a failure too, since off would not move and the loop would not
    // end.
    if (w <= 0) {
      s->write_failed = true;
      return 0;
    }
    off += static_cast<size_t>(w);
  }
  return n;
}

// Called about once a second while nothing arrives, and more often while data does.
int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Sink*>(p)->stop.stop_requested() ? 1 : 0;
}

}  // namespace

Downloaded Download(const std::string& url, const DownloadLimits& limits, std::string* body, const std::string& path) {
  Downloaded out;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limits.deadline - std::chrono::steady_clock::now());
  if (limits.stop.stop_requested()) {
    out.stopped = true;
    out.err = base::Error(url + ": stopped");
    return out;
  }
  // Must return here: libcurl takes a timeout of 0 as no timeout at all.
  if (left.count() <= 0) {
    out.late = true;
    out.err = base::Error(url + ": the sync's time is up");
    return out;
  }
  Sink sink{body, -1, limits.max_bytes, 0, false, false, limits.stop};
  // Holds a reference to sink.fd, so it also closes a file opened after this point, on every
  // return.
  struct FdCloser {
    int& fd;
    ~FdCloser() {
      if (fd >= 0) ::close(fd);
    }
  } closer{sink.fd};
  if (!body) {
    sink.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (sink.fd < 0) {
      out.err = base::Error("open " + path + ": " + std::strerror(errno));
      return out;
    }
  }
  curl::Easy c;
  if (!c) {
    out.err = base::Error(url + ": no HTTP client");
    return out;
  }
  CURL* h = c.get();
  c.Start(url);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // Without this libcurl never calls onProgress, and a stop request would go unseen.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &sink);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.read_timeout_secs));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.read_timeout_secs));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  CURLcode rc = c.Perform();
  out.http_status = c.Status();
  if (rc == CURLE_OK) {
    if (out.http_status != 200) out.err = base::Error(url + ": HTTP " + std::to_string(out.http_status));
    return out;
  }
  std::string why;
  // The flag comes first because libcurl reports a refusal by onData only as a general write
  // error.
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    why = "larger than " + std::to_string(limits.max_bytes) + " bytes";
  } else if (rc == CURLE_ABORTED_BY_CALLBACK) {
    out.stopped = true;
    why = "stopped";
  } else if (rc == CURLE_OPERATION_TIMEDOUT &&
             std::chrono::steady_clock::now() + std::chrono::milliseconds(500) >= limits.deadline) {
    // (libcurl's own clock may end the transfer a little before ours reaches the deadline)
    out.late = true;
    why = "the sync's time is up";
  } else if (rc == CURLE_OPERATION_TIMEDOUT) {
    why = "less than a byte a second for " + std::to_string(limits.read_timeout_secs) + " s";
  } else if (sink.write_failed) {
    why = "write " + path + ": " + std::strerror(errno);
  } else {
    why = c.Why(rc);
  }
  out.err = base::Error(url + ": " + why);
  return out;
}

}  // namespace models
