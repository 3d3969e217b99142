// The dashboard's statistics and alerts: lists that never fail.
#include "handlers/handler.hpp"
#include "models/scheduler/stats.hpp"

namespace handlers {

Answer GetStats(app::Context& ctx, const web::Request&) { return Reply(ctx, models::GetStats(ctx), 200); }

Answer GetAlerts(app::Context& ctx, const web::Request&) { return Reply(ctx, models::GetAlerts(ctx), 200); }

}  // namespace handlers
