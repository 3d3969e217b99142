// The connector to the cluster controllers: every call of a controller's HTTP API goes through
// it. It logs in per port with the configured controller credentials, keeps the session
// cookies for 30 minutes in the file "client" + port + ".gob" of the working directory, sends
// the caller's request ID with every call and makes a second attempt after a refused session
// or a failed exchange. The file is the session's store; a copy of it in memory serves the
// calls while the file stays as it was, and the HTTP handles of a port are reused. Any number
// of threads may call at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/http_helpers.hpp"
#include "log/uxlog.hpp"

namespace peer {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request ready to send to a controller.
struct Request {
  std::string Method;               // "GET", "POST", ...
  std::string URL;                  // "http://localhost:<port>/<path>"
  std::string Host;                 // "localhost:<port>"
  std::string Path;                 // the URL's path, without the query
  std::optional<std::string> Body;  // none: no body
  HeaderList Header;                // set by the connector; callers add none
};

// A controller's answer, read whole.
struct Response {
  int StatusCode = 0;
  HeaderList Header;
  std::string Body;

  bool OK() const { return StatusCode >= 200 && StatusCode <= 299; }
  // First value of a header (case-insensitive name), "" when absent.
  std::string GetHeader(std::string_view name) const;
};

// The result of a call: the answer, or no answer and the transport's error.
using Result = base::Result<std::optional<Response>>;

class QuenlorConnector {
 public:
  virtual ~QuenlorConnector() = default;
  // Sends the request to the controller on `port` with a cached or fresh login; at most two
  // attempts. A null request is an error and sends nothing.
  virtual Result GetResponseRetry(const std::shared_ptr<Request>& req, uint64_t port) = 0;
  // Builds the request for "http://localhost:" + port + "/" + path (path without leading "/",
  // as a rule "api/..."); null when it cannot be built.
  virtual std::shared_ptr<Request> HttpRequestRetry(std::string_view method, std::string_view path, uint64_t port,
                                                    std::optional<std::string> body = std::nullopt) = 0;
};

// The one implementation: carries the caller's request ID and user for its log lines.
class quenlorConnectCtrl : public QuenlorConnector, public uxlog::RequestContext {
 public:
  quenlorConnectCtrl(std::string requestID, std::string loggedInUser)
      : RequestID(std::move(requestID)), LoggedInUser(std::move(loggedInUser)) {}

  Result GetResponseRetry(const std::shared_ptr<Request>& req, uint64_t port) override;
  std::shared_ptr<Request> HttpRequestRetry(std::string_view method, std::string_view path, uint64_t port,
                                            std::optional<std::string> body = std::nullopt) override;

  std::string GetRequestID() const override { return RequestID; }
  std::string GetLoggedInUser() const override { return LoggedInUser; }

  std::string RequestID;
  std::string LoggedInUser;
};

std::shared_ptr<QuenlorConnector> NewQuenlorConnectCtrl(const uxlog::RequestContext& ctx);

// A controller's error body ({"code","message","errors"}) as the server passes it on: the code
// raised by 11000000, the message and the field errors unchanged. nullopt when the body is no
// such error body.
std::optional<errors::ErrorJson> QuenlorErrorJson(const Response& res);
inline constexpr int64_t kQuenlorErrorCodeOffset = 11000000;

// Logs a failed answer: the decoded code, message and field errors (when the body is an error
// body), then "Raw quenlor error: " with the raw body.
void LogQuenlorError(const uxlog::RequestLog& log, const Response& res);

// Whether the path (up to its query or fragment) has a segment that is "." or "..", also when
// percent-encoded ("%2e", "%2E."): such a path names another one once the segment is resolved, so
// the connector builds no request for it.
bool HasDotSegment(std::string_view path);

// The largest answer body the connector reads, in bytes: max_quenlor_answer_mb MiB (64 when the
// setting is not positive). A longer answer fails the call with no answer and is not asked for
// again.
size_t AnswerSizeLimit();
inline constexpr int64_t kDefaultAnswerMB = 64;

// The session cache of one port, as stored in its file.
struct Cookie {
  std::string Name;
  std::string Value;
};
struct Jar {
  std::vector<Cookie> Cookies;
  int64_t NowUnixNano = 0;  // when they were saved (wall clock)
};
std::string CacheFileName(uint64_t port);  // "client" + port + ".gob"
// Encoding of the cache file: {"Cookies":[{"Name","Value"}...],"Now":"<RFC 3339 UTC>"}.
std::string EncodeJar(const Jar& jar);
std::optional<Jar> DecodeJar(std::string_view text);

}  // namespace peer
