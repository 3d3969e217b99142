/*
 * Turns a service request into signed HTTP exchanges and decides what becomes of a failure. A
 * client settles its endpoint, transport and clocks when it is made; an endpoint that cannot be
 * resolved is stored and returned by Call. Call builds and signs the request anew for each
 * attempt, sends it through the transport, lets the caller's decoder read answers outside 2xx, and
 * either tries again after a random pause or returns the last error. The listing budget bounds
 * paged answers, and the status mapping at the end tells callers which errors mean that the
 * service gave no usable answer.
 */
#include "aws/client.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <random>
#include <thread>

namespace aws {

// Joins only the parts that exist: code "SlowDown" with message "wait" gives "SlowDown: wait", and
// either one alone stands without the colon.
std::string AwsError::Text() const {
  if (code.empty()) return message;
  if (message.empty()) return code;
  return code + ": " + message;
}

// The status alone is enough, since the answer to a HEAD request has no body to carry a code. The
// suffix covers the EC2 family, such as InvalidVpcID.NotFound, which does not arrive as a 404.
bool AwsError::IsNotFound() const {
  if (status == 404) return true;
  return code.ends_with(".NotFound") || code == "NotFound" || code == "NoSuchKey" ||
         code == "NoSuchBucket" || code == "NoSuchEntity" || code == "NoSuchUpload" ||
         code == "NoSuchResourceException";
}

const AwsError* AsAwsError(const base::Error& err) { return err.As<AwsError>(); }

// Gives an empty string for errors of other kinds, so callers can compare with a code without
// checking the type first.
std::string ErrorCode(const base::Error& err) {
  const AwsError* e = err.As<AwsError>();
  return e ? e->code : std::string();
}

base::Error MakeAwsError(long status, std::string code, std::string message,
                         std::string request_id) {
  AwsError e;
  e.status = status;
  e.code = std::move(code);
  e.message = std::move(message);
  e.request_id = std::move(request_id);
  return base::Error(std::move(e));
}

// The name serves both in the signature's scope and as the first label of the default host, so a
// change here alters both.
std::string_view SigningName(Service s) {
  switch (s) {
    case Service::kEC2: return "ec2";
    case Service::kIAM: return "iam";
    case Service::kS3: return "s3";
    case Service::kServiceQuotas: return "servicequotas";
    case Service::kSTS: return "sts";
  }
  return "";
}

namespace {

// These follow the environment variable names and can differ from the signing names:
// SERVICE_QUOTAS here, servicequotas there.
std::string_view EnvSuffix(Service s) {
  switch (s) {
    case Service::kEC2: return "EC2";
    case Service::kIAM: return "IAM";
    case Service::kS3: return "S3";
    case Service::kServiceQuotas: return "SERVICE_QUOTAS";
    case Service::kSTS: return "STS";
  }
  return "";
}

// The region is pasted into a host name and into the signing scope, so only lower-case letters,
// digits and dashes pass: "eu-central-1" does, "EU-Central-1" or anything with a dot or slash does
// not.
bool ValidRegion(const std::string& r) {
  if (r.empty() || r.size() > 63) return false;
  return std::all_of(r.begin(), r.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace

// The service's own variable wins over the general one. A variable set to nothing counts as unset,
// so an empty AWS_ENDPOINT_URL_S3 still falls through to AWS_ENDPOINT_URL.
std::string EndpointFromEnvironment(Service service) {
  std::string specific = "AWS_ENDPOINT_URL_" + std::string(EnvSuffix(service));
  if (const char* v = std::getenv(specific.c_str()); v && *v) return v;
  if (const char* v = std::getenv("AWS_ENDPOINT_URL"); v && *v) return v;
  return {};
}

// An override replaces scheme, host and base path but not the signing region, so the region is
// checked even when a custom URL is used. IAM is the exception: it signs for one fixed region per
// partition and ignores the configured one apart from its "cn-" prefix.
base::Result<Endpoint> ResolveEndpoint(Service service, const std::string& region,
                                       const std::string& override_url) {
  Endpoint ep;
  bool china = region.starts_with("cn-");
  if (service == Service::kIAM) {
    ep.signing_region = china ? "cn-north-1" : "us-east-1";
  } else {
    if (!ValidRegion(region)) return {{}, base::Error("invalid AWS region \"" + region + "\"")};
    ep.signing_region = region;
  }
  if (override_url.empty()) {
    std::string suffix = china ? ".amazonaws.com.cn" : ".amazonaws.com";
    if (service == Service::kIAM)
      ep.host = china ? "iam.cn-north-1.amazonaws.com.cn" : "iam.amazonaws.com";
    else
      ep.host = std::string(SigningName(service)) + "." + region + suffix;
    return {std::move(ep), {}};
  }
  // scheme://host[:port][/base]; no user, query or fragment.
  std::string_view url = override_url;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {{}, base::Error("invalid endpoint URL \"" + override_url + "\"")};
  ep.scheme = std::string(url.substr(0, sep));
  // Schemes are case-insensitive, so "HTTP" is accepted and stored as "http". The cast matters
  // because tolower is undefined for negative char values.
  for (char& c : ep.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ep.scheme != "http" && ep.scheme != "https")
    return {{}, base::Error("endpoint URL must be http or https: \"" + override_url + "\"")};
  std::string_view rest = url.substr(sep + 3);
  size_t slash = rest.find('/');
  // Without a slash the length is npos and the whole rest is the host, port included. A query
  // written straight after the host would land here, which is why the check below looks for "?"
  // and "#" in both parts.
  std::string_view host = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (host.empty() || host.find_first_of("@?# ") != std::string_view::npos ||
      path.find_first_of("?# ") != std::string_view::npos)
    return {{}, base::Error("invalid endpoint URL \"" + override_url + "\"")};
  while (path.ends_with('/')) path.remove_suffix(1);
  // Trailing slashes are gone by now: "/base/" became "/base" and "/" became empty. A request path
  // that starts with a slash can then be appended without doubling it.
  ep.host = std::string(host);
  ep.base_path = std::string(path);
  ep.custom = true;
  return {std::move(ep), {}};
}

// The codes are needed beside the status, because throttling can arrive as a plain 400. The
// array's size has to match its entries: a larger one would leave empty strings at the end, and an
// error without a code would then count as throttling.
bool IsThrottlingCode(const std::string& code) {
  static constexpr std::array<std::string_view, 16> kCodes = {
      "Throttling", "ThrottlingException", "ThrottledException", "RequestThrottledException",
      "TooManyRequestsException", "ProvisionedThroughputExceededException",
      "TransactionInProgressException", "RequestLimitExceeded", "BandwidthLimitExceeded",
      "LimitExceededException", "RequestThrottled", "SlowDown", "PriorRequestNotComplete",
      "EC2ThrottledException", "ThrottlingError", "RequestLimitExceededException"};
  return std::find(kCodes.begin(), kCodes.end(), code) != kCodes.end();
}

// A known code decides before the status does, so a 400 with RequestTimeout is tried again.
// Without such a code only the listed statuses are: 503 is, 501 and 404 are not.
bool IsRetryable(long status, const std::string& code) {
  static constexpr std::array<std::string_view, 6> kTransient = {
      "RequestTimeout", "RequestTimeoutException", "InternalError", "InternalFailure",
      "ServiceUnavailable", "IDPCommunicationError"};
  if (status == 0) return true;  // no answer
  if (IsThrottlingCode(code)) return true;
  if (std::find(kTransient.begin(), kTransient.end(), code) != kTransient.end()) return true;
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

ServiceClient::ServiceClient(Service service, const ClientConfig& config)
    : service_(service),
      region_(config.region),
      credentials_(config.credentials),
      retry_(config.retry),
      list_(config.list),
      transport_(config.transport),
      clock_(config.clock),
      min_transfer_rate_(config.min_transfer_rate),
      stop_(config.stop) {
  // An endpoint_url that is set counts even when empty: it then skips the environment and leads to
  // the default AWS host.
  std::string url = config.endpoint_url ? *config.endpoint_url : EndpointFromEnvironment(service);
  auto [ep, err] = ResolveEndpoint(service, config.region, url);
  endpoint_ = std::move(ep);
  init_error_ = std::move(err);
  if (!transport_) {
    TransportOptions o;
    o.max_answer_bytes = config.max_answer_bytes;
    // Objects can be of any size: an S3 transfer is bounded by its rate and its answer's time
    // (see Call), not by one total.
    if (service == Service::kS3) o.total_timeout = std::chrono::milliseconds(0);
    transport_ = MakeCurlTransport(o);
  }
  // Two clocks are kept apart: the wall clock dates the signatures, while the steady clock below
  // measures the retry budget, so setting the system time does not stretch or cut it.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
  if (!retry_.sleep) retry_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!retry_.now) retry_.now = [] { return std::chrono::steady_clock::now(); };
  if (retry_.max_attempts < 1) retry_.max_attempts = 1;
}

// A bucket goes in front of the host as its own label. Build repeats the same host in the signed
// header, so the two must change together.
std::string ServiceClient::UrlOf(const Request& req) const {
  std::string host = req.host_bucket.empty() ? endpoint_.host : req.host_bucket + "." + endpoint_.host;
  std::string url = endpoint_.scheme + "://" + host + UriEncode(endpoint_.base_path + req.path, true);
  std::string q = CanonicalQuery(req.query);
  if (!q.empty()) url += "?" + q;
  return url;
}

// Runs once per attempt, so each try carries a fresh date. A body file takes precedence over the
// in-memory body when the payload is hashed.
base::Result<HttpRequest> ServiceClient::Build(const Request& req) const {
  HttpRequest http;
  http.method = req.method;
  http.url = UrlOf(req);
  http.body = req.body;
  http.body_file = req.body_file;
  http.body_offset = req.body_offset;
  http.body_length = req.body_length;
  http.response_file = req.response_file;

  std::string payload_hash;
  if (!req.body_file.empty()) {
    payload_hash = Sha256HexOfFile(req.body_file, req.body_offset, req.body_length);
    if (payload_hash.empty()) return {{}, base::Error("could not read " + req.body_file)};
  } else {
    payload_hash = Sha256Hex(req.body);
  }

  SigningRequest s;
  s.method = req.method;
  s.path = endpoint_.base_path + req.path;
  s.query = req.query;
  s.payload_hash = payload_hash;
  s.headers = req.headers;
  std::string amz_date = AmzDate(clock_());
  // Every header that the signature should cover has to be added before Sign; Authorization
  // follows afterwards because it contains the result.
  s.headers.emplace_back("host", req.host_bucket.empty() ? endpoint_.host
                                                         : req.host_bucket + "." + endpoint_.host);
  s.headers.emplace_back("x-amz-date", amz_date);
  if (service_ == Service::kS3) s.headers.emplace_back("x-amz-content-sha256", payload_hash);
  if (!credentials_.session_token.empty())
    s.headers.emplace_back("x-amz-security-token", credentials_.session_token);
  Signature sig = Sign(s, credentials_, {endpoint_.signing_region, std::string(SigningName(service_)), amz_date},
                       service_ == Service::kS3);
  http.headers = s.headers;
  http.headers.emplace_back("Authorization", sig.authorization);
  return {std::move(http), {}};
}

base::Result<HttpResponse> ServiceClient::Call(
    const Request& req, const std::function<base::Error(const HttpResponse&)>& decode_error) {
  if (init_error_) return {{}, init_error_};
  std::mt19937 rng(std::random_device{}());
  // A file transfer's attempt may take as long as its bytes need at the slowest rate allowed
  // (objects are large), and its answer gets the whole bound; the bound then only keeps a new
  // attempt from starting late.
  const bool bounded = retry_.total_wait.count() > 0;
  const bool streams = !req.body_file.empty() || !req.response_file.empty();
  const bool cut_attempts = bounded && !streams;
  const auto deadline = retry_.now() + retry_.total_wait;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - retry_.now());
  };
  base::Error last;
  for (int attempt = 1;; ++attempt) {
    auto [http, build_err] = Build(req);
    if (build_err) return {{}, build_err};
    // Each attempt gets what remains of the budget. The floor of 1 ms keeps a budget that has just
    // run out from becoming a zero or negative timeout.
    if (cut_attempts) http.timeout = std::max(left(), std::chrono::milliseconds(1));
    if (streams) {
      http.answer_timeout = retry_.total_wait;
      http.min_rate = min_transfer_rate_;
    }
    http.stop = stop_;
    auto [res, err] = transport_->Send(http);
    bool retryable = false;
    if (err) {
      const auto* tf = err.As<TransportFailure>();
      // Local failures, a requested stop and an oversized answer are final; other transport errors
      // are tried again.
      retryable = !(tf && (tf->local || tf->stopped)) && !err.As<AnswerTooLarge>();
      last = err;
    } else if (res.status >= 200 && res.status < 300) {
      return {std::move(res), {}};
    } else {
      last = decode_error(res);
      const AwsError* ae = last.As<AwsError>();
      retryable = IsRetryable(res.status, ae ? ae->code : std::string());
    }
    if (!retryable || attempt >= retry_.max_attempts || stop_.stop_requested()) return {{}, last};
    // The bound doubles with each attempt up to max_backoff: with a base of 100 ms it is 100, 200,
    // 400, then 800 ms. Capping the shift at 20 keeps it defined for large attempt counts. The
    // pause is drawn evenly between zero and the bound, which spreads out clients that failed
    // together.
    auto cap = std::min<long long>(retry_.max_backoff.count(),
                                   retry_.base.count() * (1LL << std::min(attempt - 1, 20)));
    std::uniform_real_distribution<double> jitter(0.0, 1.0);
    std::chrono::milliseconds pause(static_cast<long long>(jitter(rng) * static_cast<double>(cap)));
    // No attempt that could not finish in time: the caller hears the last failure now.
    if (bounded && pause >= left()) return {{}, last};
    retry_.sleep(pause);
    // The stop may have been requested during the pause, so it is checked again before anything
    // more is sent.
    if (stop_.stop_requested()) return {{}, last};
  }
}

// Call it once for each page received. Reaching a limit is allowed and passing it is not: with
// max_pages 3 the fourth page fails. If both limits break at once, the page count is the one
// named.
base::Error ListBudget::Page(size_t bytes) {
  ++pages_;
  bytes_ += bytes;
  std::string broke;
  if (pages_ > limits_.max_pages)
    broke = "more than " + std::to_string(limits_.max_pages) + " pages";
  else if (bytes_ > limits_.max_bytes)
    broke = "more than " + std::to_string(limits_.max_bytes) + " bytes of pages";
  if (broke.empty()) return {};
  return BrokenAnswer(what_ + ": the listing ran to " + broke);
}

base::Error BrokenAnswer(std::string message) {
  PeerFault f;
  f.message = std::move(message);
  return base::Error(std::move(f));
}

// Gives 504 or 502 when the service did not answer usably, and 0 for everything else, including no
// error, local failures and refusals such as 403. The order counts: a 504 is returned as it is
// before the wider test turns 500 or 503 into 502.
int UnansweredStatus(const base::Error& err) {
  if (!err) return 0;
  if (const auto* tf = err.As<TransportFailure>()) return tf->local ? 0 : tf->timed_out ? 504 : 502;
  if (err.As<AnswerTooLarge>() || err.As<PeerFault>()) return 502;
  if (const AwsError* ae = err.As<AwsError>()) {
    if (ae->status == 504) return 504;
    if (ae->status >= 300 && ae->status < 400) return 502;
    if (ae->status >= 500 || ae->status == 0) return 502;
  }
  return 0;
}

}  // namespace aws
