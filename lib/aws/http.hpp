// The HTTP exchange under every AWS call, and its libcurl implementation.
//
// The clients build an HttpRequest, sign it and hand it to a Transport; tests replace the
// Transport with one of their own to answer from a table.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "aws/sigv4.hpp"
#include "base/error.hpp"

namespace aws {

struct HttpRequest {
  std::string method = "GET";
  std::string url;   // scheme, host, encoded path and query
  Pairs headers;     // sent as they stand; the transport adds none that matter to signing
  std::string body;  // the body, unless body_file is set
  // A body streamed from a file: `body_length` bytes from `body_offset`.
  std::string body_file;
  unsigned long long body_offset = 0;
  unsigned long long body_length = 0;
  // When set, the body of a 2xx answer is written to this file (made anew) instead of to
  // HttpResponse::body; the file is removed again when the transfer fails.
  std::string response_file;
  // The bound of this exchange when it is shorter than the transport's own; 0: the transport's.
  std::chrono::milliseconds timeout{0};
  // The bounds of a transfer of any size (a file streamed up or down), both 0 for none. Once
  // the body is sent, the answer must end within `answer_timeout` plus what its received
  // bytes take at `min_rate` bytes/s; and the whole exchange within `answer_timeout` plus what
  // the body and the received bytes take at that rate. A peer that reads or answers slower
  // than the rate on average, not only one that stalls, so ends the exchange.
  std::chrono::milliseconds answer_timeout{0};
  unsigned long long min_rate = 0;
  // Ends the exchange soon (within about a second) once a stop is requested.
  std::stop_token stop;
};

struct HttpResponse {
  long status = 0;
  Pairs headers;     // names as sent by the peer
  std::string body;  // empty when streamed to response_file
  // The first header of that name (any case); empty when absent.
  std::string Header(std::string_view name) const;
};

// A failure to exchange the request at all (no answer): the error carries this detail.
struct TransportFailure : base::ErrorDetail {
  std::string message;
  bool timed_out = false;
  bool local = false;  // a local file could not be read or written: trying again will not help
  bool stopped = false;  // the caller's stop ended it
  std::string Text() const override { return message; }
};

// An answer longer than the transport reads: the peer broke the exchange, and asking again
// will not mend it.
struct AnswerTooLarge : base::ErrorDetail {
  std::string message;
  std::string Text() const override { return message; }
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one request and returns the answer whatever its status; fails only when no answer
  // came (connection, time-out, local file), with a TransportFailure.
  virtual base::Result<HttpResponse> Send(const HttpRequest& req) = 0;
};

struct TransportOptions {
  std::chrono::milliseconds connect_timeout{10'000};
  // The whole exchange, body included; 0: none (large streamed objects).
  std::chrono::milliseconds total_timeout{120'000};
  // Abort a transfer that moves less than 1 byte/s for this long (catches a stalled stream when
  // total_timeout is 0).
  std::chrono::seconds stall_timeout{60};
  // The longest answer body held in memory (a body written to response_file is not bounded:
  // objects are of any size). A longer one, declared or sent, ends the exchange unread.
  size_t max_answer_bytes = size_t{16} << 20;
};

std::shared_ptr<Transport> MakeCurlTransport(const TransportOptions& options = {});

}  // namespace aws
