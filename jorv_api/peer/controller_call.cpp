/*
 * Turns a request to a cluster's controller into either its 2xx answer or an error that already
 * carries the HTTP status to serve. LoadCluster gives the row whose port SendToController calls.
 * SendToController logs a failure and wraps it in one of three detail types private to these
 * functions, and FailureOf later reads the kind back from that type. Pulls take the same path
 * through FetchForPull, with failures logged at info.
 */
#include "peer/controller_call.hpp"

#include <cctype>

namespace peer {

std::string PathSegment(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Bytes are read as unsigned: a negative value would be undefined for isalnum and would index
  // before the start of hex.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // '/' is 0x2F, so the high half gives '2' and the low half 'F': "a/b" becomes "a%2Fb".
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

base::Result<db::Cluster> LoadCluster(app::Context& ctx, uint32_t clusterID, const ClusterChecks& checks) {
  auto [cluster, err] = db::GetCluster(ctx.DB(), clusterID);
  // Checked before the 404 below, so that a database failure is not reported as a missing cluster.
  if (db::ReadFailed(err)) {
    ctx.Log().Error(err);
    return {{}, err.WithStatus(500)};
  }
  if (err || cluster.Name.empty()) {
    ctx.Log().Error(checks.notFoundLog);
    return {{}, errors::NewError(checks.notFoundCode, std::string(checks.notFoundMessage)).WithStatus(404)};
  }
  if (checks.requireEnabled && cluster.State() != db::ClusterStatus::Enabled) {
    ctx.Log().Error(checks.notConnectedLog);
    return {{}, errors::NewError(checks.notConnectedCode, std::string(checks.notConnectedMessage))
                    .WithStatus(checks.notConnectedStatus)};
  }
  return {std::move(cluster), {}};
}

namespace {

// The marks SendToController gives its failures, so callers can tell them apart without
// comparing texts. The text is the failure's own, so answers and log lines are unchanged.
struct NoAnswerDetail : base::ErrorDetail {
  std::string text;
  std::string Text() const override { return text; }
};
struct UndecodableDetail : base::ErrorDetail {
  std::string text;
  std::string Text() const override { return text; }
};
// A controller's refusal is served as an error body like any other.
struct RefusalJson : errors::ErrorJson {};

}  // namespace

std::optional<base::Error> ControllerRefusal(const peer::Response& res, bool passFieldErrors) {
  auto e = errors::ErrorJson::FromJson(res.Body);
  if (!e) return std::nullopt;
  // FailureOf looks for this derived type; a plain ErrorJson would not be recognised as the
  // controller's refusal.
  RefusalJson r;
  r.ErrorCode = e->ErrorCode + peer::kQuenlorErrorCodeOffset;
  r.Message = e->Message;
  if (passFieldErrors) r.Errors = e->Errors;
  return base::Error(std::move(r)).WithStatus(422);
}

CallFailure FailureOf(const base::Error& err) {
  if (!err) return CallFailure::kNone;
  if (err.As<NoAnswerDetail>()) return CallFailure::kNoAnswer;
  if (err.As<UndecodableDetail>()) return CallFailure::kUndecodable;
  if (err.As<RefusalJson>()) return CallFailure::kRefused;
  // An error of another origin, such as LoadCluster's 404, also ends here.
  return CallFailure::kNone;
}

// One error with code 7, message "bad", field "url" and detail "d" gives "[{7 bad url d}]"; an
// empty list gives "[]".
std::string FieldErrorsText(const std::vector<errors::FieldError>& errors) {
  std::string out = "[";
  for (size_t i = 0; i < errors.size(); ++i) {
    const auto& f = errors[i];
    if (i) out += ' ';
    out += "{" + std::to_string(f.ErrorCode) + " " + f.Message + " " + f.Field + " " + f.Detail + "}";
  }
  return out + "]";
}

namespace {

// The failure line and the raw body of a non-2xx answer.
void LogFailedAnswer(app::Context& ctx, std::string_view failureLog, uint64_t port, const peer::Response& res,
                     bool atInfo) {
  auto e = errors::ErrorJson::FromJson(res.Body);
  // Stands in when the body is no error body, so the failure line is still written; the raw body
  // logged after it shows what came.
  errors::ErrorJson blank;
  const errors::ErrorJson& shown = e ? *e : blank;
  if (atInfo) {
    ctx.Log().Info(failureLog, port, " error code ", shown.ErrorCode, ", error message: ", shown.Message,
                   ", errors: ", FieldErrorsText(shown.Errors));
  } else {
    ctx.Log().Error(failureLog, port, " error code ", shown.ErrorCode, ", error message: ", shown.Message,
                    ", errors: ", FieldErrorsText(shown.Errors));
  }
  ctx.Log().Error("Raw quenlor error: ", res.Body);
}

}  // namespace

base::Result<peer::Response> SendToController(app::Context& ctx, const db::Cluster& cluster,
                                                    const ControllerRequest& req) {
  auto& conn = ctx.Controller();
  auto request = conn.HttpRequestRetry(req.method, req.path, cluster.Port, req.body);
  auto [res, err] = conn.GetResponseRetry(request, cluster.Port);
  // A missing response without an error counts as no answer too, which keeps the dereferences of
  // res below valid.
  if (err || !res) {
    if (req.failuresAtInfo) {
      ctx.Log().Info("Failed to connect with Quenlor on port:", cluster.Port);
    } else {
      ctx.Log().Error("Failed to connect with Quenlor on port:", cluster.Port);
    }
    NoAnswerDetail d;
    d.text = err ? err.Text() : "no answer from the cluster controller";
    return {{}, base::Error(std::move(d)).WithStatus(500)};
  }
  if (res->OK()) return {std::move(*res), {}};
  LogFailedAnswer(ctx, req.failureLog, cluster.Port, *res, req.failuresAtInfo);
  // Copied before the error is mapped, so the caller gets it for a refusal and an undecodable
  // answer alike; without an answer it stays untouched.
  if (req.failedBody) *req.failedBody = res->Body;
  // With plainRefusals the body is not even parsed, and the call falls through to the undecodable
  // error.
  if (auto refusal = req.plainRefusals ? std::nullopt : ControllerRefusal(*res, req.passFieldErrors)) {
    return {{}, req.refusalKeepsStatus ? refusal->WithStatus(res->StatusCode) : *refusal};
  }
  UndecodableDetail d;
  d.text = std::string(req.undecodable);
  return {{}, base::Error(std::move(d)).WithStatus(500)};
}

namespace detail {

// Takes no lock itself: Pull already holds the cluster's lock here when spec.lock is set.
base::Result<peer::Response> FetchForPull(app::Context& ctx, const db::Cluster& cluster, const PullSpec& spec) {
  return SendToController(ctx, cluster,
                          {.method = "GET", .path = spec.path, .failureLog = spec.fetchFailureLog,
                           .undecodable = "Failed to retrieve the list from the Quenlor API", .failuresAtInfo = true});
}

void LogPullFailure(app::Context& ctx, const PullSpec& spec) {
  if (!spec.failedLog.empty()) ctx.Log().Error(spec.failedLog);
}

}  // namespace detail

}  // namespace peer
