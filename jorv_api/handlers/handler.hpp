// The handler contract. A handler takes the request's context and the request, and returns its
// answer; it writes into no response and reaches no global:
//
//   handlers::Answer GetUser(app::Context& ctx, const web::Request& r) {
//     auto id = handlers::PathID(ctx, r, "id", 10105119, "Invalid User ID provided.");
//     if (!id.ok()) return handlers::FailQuietly(id.err);
//     return handlers::Reply(ctx, models::NewUserCtrl(ctx).GetUser(id.value), 200);
//   }
//
// and is declared in handlers.hpp and named in its rows of the route table (routes.cpp) as
// BUILT(GetUser), so a misspelt name fails the build. Failures carry the status they are answered
// with (base::Error::Status, 500 when they name none) and their body is the error's JSON body. A
// route whose handler is not built answers 501
// {"errors":["<Name> is not available"],"result":"FAILURE"}.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/context.hpp"
#include "base/error.hpp"
#include "errors/errors.hpp"
#include "json/jsonfields.hpp"
#include "web/web.hpp"

namespace handlers {

// What a handler answers: a status, the body as it is sent (JSON text; the chain sets the
// content type) and any header it adds (a session cookie, say).
struct Answer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Set for a body made while it is sent (see web::Response::Stream); `body` is then unused.
  web::Response::BodyStream stream;

  static Answer Status(int status) { return Answer{status, {}, {}, {}}; }
  static Answer JSON(int status, std::string body) { return Answer{status, std::move(body), {}, {}}; }
  static Answer Streamed(int status, web::Response::BodyStream next) {
    return Answer{status, {}, {}, std::move(next)};
  }
  // The status and the error body of these errors.
  static Answer Errors(int status, const std::vector<base::Error>& errors) {
    return Answer{status, errors::ErrorBody(errors), {}, {}};
  }
  Answer&& With(std::string name, std::string value) && {
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
  }
};

// The status a failure is answered with: its own, else 500.
inline int FailureStatus(const base::Error& err) { return err.Status() ? err.Status() : 500; }

// Logs the failure and answers it.
Answer Fail(const app::Context& ctx, const base::Error& err);
// Answers a failure without logging it (for failures the caller has logged in its own words).
Answer FailQuietly(const base::Error& err);

// The path variable `name` as a 32-bit number; on failure a 400 refusal with code and message
// (the parse failure is in the log when the caller fails with it).
base::Result<uint32_t> PathID(const app::Context& ctx, const web::Request& r, const char* name,
                              int64_t code, const char* message);

// The logged-in client, or the 401 refusal (code 10100001) that every handler gives without
// one; the lookup's error is logged.
base::Result<app::Client> LoggedClient(app::Context& ctx);

// The caller's role name ("admin" for administrators), or the 401 refusal that LoggedClient
// gives. With `logIt` the role is logged as "user has role:<role>", as the handlers of
// resource-group-scoped objects do.
base::Result<std::string> CallerRole(app::Context& ctx, bool logIt = false);

// In a handler taking `ctx` and `r`: the caller's role (logged) or the path variable `name` as a
// number, declared as `role` / `var`; a failure returns its refusal from the handler.
#define ROLE_OR_FAIL(role)                                       \
  auto role##_r = ::handlers::CallerRole(ctx, true);                \
  if (!role##_r.ok()) return ::handlers::FailQuietly(role##_r.err); \
  const std::string& role = role##_r.value

#define ID_OR_FAIL(var, name, code, msg)                       \
  auto var##_r = ::handlers::PathID(ctx, r, name, code, msg);     \
  if (!var##_r.ok()) return ::handlers::FailQuietly(var##_r.err); \
  uint32_t var = var##_r.value

// Decodes the body into a record; on failure the refusal "Invalid Request data provided."
// with `status` and `code`, the decoding error logged unless `logIt` is false.
template <class R>
base::Result<R> DecodeBody(const app::Context& ctx, const web::Request& r, int status, int64_t code,
                           bool logIt = true) {
  std::string why;
  R rec{};
  if (!json::Decode(r.body, rec, &why)) {
    if (logIt) ctx.Log().Error(why);
    return {{}, errors::Refuse(status, code, "Invalid Request data provided.")};
  }
  return {std::move(rec), {}};
}

// The answer of an operation that has no body: its status, or its failure.
template <class T>
Answer Reply(const app::Context& ctx, const base::Result<T>& res, int status)
  requires std::same_as<T, base::Empty>
{
  if (res.err) return Fail(ctx, res.err);
  return Answer::Status(status);
}

// The answer of an operation that gives one record or a list: the value as JSON, or its failure.
template <class T>
Answer Reply(const app::Context& ctx, const base::Result<T>& res, int status)
  requires(!std::same_as<T, base::Empty>)
{
  if (res.err) return Fail(ctx, res.err);
  std::string out;
  json::detail::AppendValue(out, res.value);
  return Answer::JSON(status, std::move(out));
}

// Lets a bounded number of large answers be built at once (the others wait their turn), so that
// many clients asking for long lists at the same moment cannot hold every list in memory.
class AnswerGate {
 public:
  AnswerGate();
  ~AnswerGate();
  AnswerGate(const AnswerGate&) = delete;
  AnswerGate& operator=(const AnswerGate&) = delete;
};

// The handler type of the route table, and how a handler runs.
using HandlerFunc = Answer (*)(app::Context&, const web::Request&);

// The web handler that runs `h` on each request (see Run).
web::Handler Serve(HandlerFunc h);
// The web handler of a route whose handler is not built: 501 "<name> is not available".
web::Handler Unavailable(std::string_view name);

// The context of a request: the log from the request's identity, the process's database handle
// and configuration, the client that authentication found (looked up on first use on a public
// route). It refers to `r`, which must outlive it.
app::Context RequestContext(web::Request& r);

// Runs a handler on a request: its context (RequestContext), then its answer written into the
// response. Exposed for tests.
void Run(HandlerFunc h, web::Response& w, web::Request& r);

}  // namespace handlers
