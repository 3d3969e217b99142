// The map-service keys of the web interface.
#include "handlers/handler.hpp"
#include "models/scheduler/map_keys.hpp"

namespace handlers {

Answer GetMapKeys(app::Context& ctx, const web::Request&) { return Reply(ctx, models::GetMapKeys(ctx), 200); }

}  // namespace handlers
