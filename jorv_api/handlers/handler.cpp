#include "handlers/handler.hpp"

#include <algorithm>
#include <semaphore>
#include <thread>

#include "app/auth.hpp"
#include "app/root.hpp"
#include "db/db.hpp"
#include "app/client.hpp"

namespace handlers {

Answer Fail(const app::Context& ctx, const base::Error& err) {
  ctx.Log().Error(err);
  return FailQuietly(err);
}

Answer FailQuietly(const base::Error& err) {
  return Answer{FailureStatus(err), errors::ErrorBody({err}), {}, {}};
}

base::Result<uint32_t> PathID(const app::Context& ctx, const web::Request& r, const char* name,
                              int64_t code, const char* message) {
  auto [id, err] = app::GetUintParam(r, name);
  if (err) {
    ctx.Log().Error(err);
    return {0, errors::Refuse(400, code, message)};
  }
  return {id, {}};
}

base::Result<app::Client> LoggedClient(app::Context& ctx) {
  const auto& c = ctx.Client();
  if (c.err) {
    ctx.Log().Error(c.err);
    return {{}, errors::Refuse(401, 10100001, c.err.Text())};
  }
  return c;
}

base::Result<std::string> CallerRole(app::Context& ctx, bool logIt) {
  auto c = LoggedClient(ctx);
  if (!c.ok()) return {{}, c.err};
  if (logIt) ctx.Log().Info("user has role:", c.value.RoleID);
  return {c.value.RoleID, {}};
}

namespace {

// Large answers built at once: enough to keep every CPU busy writing JSON, few enough that a
// burst of list requests holds only that many lists in memory.
std::counting_semaphore<>& answerSlots() {
  static std::counting_semaphore<> slots(std::max<ptrdiff_t>(2, std::thread::hardware_concurrency()));
  return slots;
}

}  // namespace

AnswerGate::AnswerGate() { answerSlots().acquire(); }
AnswerGate::~AnswerGate() { answerSlots().release(); }

app::Context RequestContext(web::Request& r) {
  uxlog::RequestLog log = uxlog::NewRequestLogFor(r);
  std::string requestID = log.RequestID;
  return app::Context(std::move(log), app::RootDB(), app::RootConf(), [&r, requestID]() -> base::Result<app::Client> {
    // Authentication found the client already; public routes look it up here.
    if (const auto* c = r.ctx.Get<app::Client>(app::kClientContextKey)) {
      app::Client client = *c;
      client.RequestID = requestID;
      return {std::move(client), {}};
    }
    return app::GetClient(r);
  });
}

void Run(HandlerFunc h, web::Response& w, web::Request& r) {
  app::Context ctx = RequestContext(r);
  Answer a = h(ctx, r);
  for (auto& [k, v] : a.headers) {
    // A handler's own media type replaces the JSON one of the chain.
    if (k == "Content-Type")
      w.headers.Set(k, v);
    else
      w.headers.Add(k, v);
  }
  w.WriteHeader(a.status);
  if (a.stream)
    w.Stream(std::move(a.stream));
  else if (!a.body.empty())
    w.SetBody(std::move(a.body));
}

web::Handler Serve(HandlerFunc h) {
  return [h](web::Response& w, web::Request& r) { Run(h, w, r); };
}

web::Handler Unavailable(std::string_view name) {
  std::vector<std::string> errors{std::string(name) + " is not available"};
  return [errors](web::Response& w, web::Request&) { web::WriteJSONFailure(w, 501, errors); };
}

}  // namespace handlers
