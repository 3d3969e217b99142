// The health page: the server's checks and the clusters' last reports.
#include "handlers/handler.hpp"
#include "models/scheduler/health.hpp"

namespace handlers {

Answer GetHealthStatus(app::Context& ctx, const web::Request&) {
  auto [body, err] = models::GetHealthStatus(ctx);
  if (err) return Fail(ctx, err);
  return Answer::JSON(200, std::move(body));
}

}  // namespace handlers
