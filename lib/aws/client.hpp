// What every AWS client shares: the error value of a refused call, the endpoint of a service,
// the retry policy, and the signed, retried exchange itself.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "aws/http.hpp"
#include "aws/sigv4.hpp"
#include "base/error.hpp"

namespace aws {

// A call that AWS answered with an error (or that got no answer: then `status` is 0 and `code`
// is empty). base::Error::As<AwsError>() gives it back; its text is "Code: message".
struct AwsError : base::ErrorDetail {
  long status = 0;          // HTTP status; 0: no answer
  std::string code;         // "InvalidVpcID.NotFound", "NoSuchKey", "ThrottlingException"
  std::string message;
  std::string request_id;
  std::string Text() const override;
  // A 404, or a code that says the named thing does not exist.
  bool IsNotFound() const;
};

// The AwsError of `err`, or nullptr (a local failure: bad input, unreadable file).
const AwsError* AsAwsError(const base::Error& err);
// The AWS code of `err`; empty when it carries none.
std::string ErrorCode(const base::Error& err);
base::Error MakeAwsError(long status, std::string code, std::string message,
                         std::string request_id = {});

enum class Service { kEC2, kIAM, kS3, kServiceQuotas, kSTS };

// Name in signatures and in endpoint host names ("ec2", "servicequotas", ...).
std::string_view SigningName(Service s);

struct Endpoint {
  std::string scheme = "https";
  std::string host;       // host[:port]
  std::string base_path;  // path prefix of a custom endpoint, without a trailing '/'
  bool custom = false;    // set from the environment or the config
  std::string signing_region;
};

// Where calls of `service` go, for a client of `region`. `override_url` is a custom endpoint
// ("http://127.0.0.1:4566", "https://vpce.example/prefix"); empty: the public regional one
// (IAM: the global one, signed in us-east-1 (cn-north-1 for the China partition)). The
// signing region is the client's region also for a custom endpoint (IAM keeps its own).
base::Result<Endpoint> ResolveEndpoint(Service service, const std::string& region,
                                       const std::string& override_url);

// The custom endpoint the standard SDK variables name for `service`: AWS_ENDPOINT_URL_<SERVICE>
// (EC2, IAM, S3, SERVICE_QUOTAS, STS), else AWS_ENDPOINT_URL, else empty.
std::string EndpointFromEnvironment(Service service);

// Retries as the SDKs' standard mode makes them: throttling codes, transient codes, 5xx and
// calls without an answer are tried again up to `max_attempts` in all, after a pause of
// random(0..1) * min(base * 2^(attempt-1), max_backoff).
struct RetryPolicy {
  int max_attempts = 3;
  std::chrono::milliseconds base{100};
  std::chrono::milliseconds max_backoff{20'000};
  // The pause between attempts; tests replace it so that they need not wait.
  std::function<void(std::chrono::milliseconds)> sleep;
  // The whole call, every attempt and pause included; 0: only the attempts bound it. An attempt
  // gets what is left of it, and no attempt starts once it has passed. An attempt that streams a
  // file (S3 transfers) may take longer, as long as it keeps ClientConfig::min_transfer_rate,
  // and its answer, once the body is sent, gets this much; it is not retried past the bound.
  std::chrono::milliseconds total_wait{45'000};
  // The clock of that bound; tests replace it together with `sleep`.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// The bounds of one listing that AWS pages: a peer that keeps handing out page tokens, or
// pages that add up to more than the caller could hold, fails the listing instead.
struct ListLimits {
  int max_pages = 1000;
  size_t max_bytes = size_t{64} << 20;  // of the page answers together
};

// The pages of one listing so far, against its ListLimits.
class ListBudget {
 public:
  ListBudget(const ListLimits& limits, std::string what) : limits_(limits), what_(std::move(what)) {}
  // Counts a page of `bytes`; the error (a PeerFault) when the listing has passed a bound.
  base::Error Page(size_t bytes);

 private:
  ListLimits limits_;
  std::string what_;
  int pages_ = 0;
  size_t bytes_ = 0;
};

// A peer that broke a bound of this client (a listing of too many pages or bytes) or sent an
// answer that does not decode.
struct PeerFault : base::ErrorDetail {
  std::string message;
  std::string Text() const override { return message; }
};
base::Error BrokenAnswer(std::string message);

// The HTTP status a server answers a call with that AWS did not answer properly: 504 when it
// timed out, 502 when there was no answer, a broken one (cut off, longer than the bounds), a
// redirect (never followed: it refuses nothing) or a 5xx; 0 when AWS answered for itself (a refusal such as bad credentials, a missing resource)
// or the failure was local.
int UnansweredStatus(const base::Error& err);

// Whether a call that ended so is worth trying again.
bool IsRetryable(long status, const std::string& code);
bool IsThrottlingCode(const std::string& code);

// How each client is made. Nothing here is read again after the client is made.
struct ClientConfig {
  Credentials credentials;
  std::string region;
  // A custom endpoint for this client; when unset, the environment variables are read (once,
  // when the client is made).
  std::optional<std::string> endpoint_url;
  RetryPolicy retry;
  ListLimits list;
  // Used for the default transport: the longest answer held in memory.
  size_t max_answer_bytes = size_t{16} << 20;
  // Default: a curl transport with the default TransportOptions (S3: without a total time-out;
  // its file transfers are bounded by retry.total_wait and min_transfer_rate).
  std::shared_ptr<Transport> transport;
  // The signing clock; tests pin it.
  std::function<std::chrono::system_clock::time_point()> clock;
  // The slowest average rate, in bytes/s, of a transfer that streams a file (S3 objects): such
  // a transfer ends by the retry policy's total_wait plus what its bytes take at this rate.
  unsigned long long min_transfer_rate = 32 << 10;
  // A stop requested here ends the client's calls in flight within about a second, and no
  // attempt starts after it (a job's stop token: the server's stop).
  std::stop_token stop;
};

// One AWS service as a signed, retried HTTP peer. The protocol layers (query, JSON, S3 REST)
// build requests and decode answers around it.
class ServiceClient {
 public:
  // The error is set when the endpoint cannot be formed (bad custom URL, empty region); every
  // call of such a client fails with it.
  ServiceClient(Service service, const ClientConfig& config);

  struct Request {
    std::string method = "GET";
    std::string path = "/";  // unencoded, without the endpoint's base path
    Pairs query;             // unencoded
    Pairs headers;           // besides host, x-amz-date, the token and the payload hash
    std::string body;
    // A body streamed from a file range (S3 uploads); its hash is computed from the file.
    std::string body_file;
    unsigned long long body_offset = 0, body_length = 0;
    std::string response_file;  // see HttpRequest
    // S3 only: the virtual host's bucket ("" for path style, as chosen by the S3 client).
    std::string host_bucket;
  };

  // Sends `req` signed, tries it again as the retry policy says, and returns the last answer:
  // any status is an answer. `decode_error` turns a non-2xx answer into its error; a call whose
  // error is retryable is tried again. The result holds the final answer (2xx) or the error.
  base::Result<HttpResponse> Call(const Request& req,
                                  const std::function<base::Error(const HttpResponse&)>& decode_error);

  const Endpoint& endpoint() const { return endpoint_; }
  const base::Error& init_error() const { return init_error_; }
  Service service() const { return service_; }
  const std::string& region() const { return region_; }
  const ListLimits& list_limits() const { return list_; }

  // The URL a request goes to (for tests and logs): scheme, host, encoded path and query.
  std::string UrlOf(const Request& req) const;

 private:
  base::Result<HttpRequest> Build(const Request& req) const;

  Service service_;
  std::string region_;
  Credentials credentials_;
  Endpoint endpoint_;
  base::Error init_error_;
  RetryPolicy retry_;
  ListLimits list_;
  std::shared_ptr<Transport> transport_;
  std::function<std::chrono::system_clock::time_point()> clock_;
  unsigned long long min_transfer_rate_;
  std::stop_token stop_;
};

}  // namespace aws
