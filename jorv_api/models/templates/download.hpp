// Downloads of a repository's files, each bounded: its size, the time without data, the time
// left to the whole sync, and the sync's stop token.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>

#include "base/error.hpp"

namespace models {

struct DownloadLimits {
  int64_t max_bytes = 0;             // a larger answer is refused as soon as it is
  int read_timeout_secs = 60;        // with less than a byte a second over this long, it fails
  std::chrono::steady_clock::time_point deadline;  // the sync's end
  std::stop_token stop;
};

struct Downloaded {
  base::Error err;        // present unless the server answered 200 within the limits
  long http_status = 0;   // 0 when no answer came
  bool stopped = false;   // ended by the stop token
  bool late = false;      // ended by the sync's deadline
};

// GET of url into *body, or into the file `path` (created or emptied, mode 0600, links not
// followed) when body is null. Plain HTTP and HTTPS only; redirects are followed a few times.
Downloaded Download(const std::string& url, const DownloadLimits& limits, std::string* body, const std::string& path = "");

}  // namespace models
