// A cluster's cores.
#include "handlers/handler.hpp"
#include "models/clusters/cores.hpp"

namespace handlers {

// An unusable "id" leaves two log entries: PathID logs the parse error, then Fail logs the refusal
// it answers.
Answer GetClusterCores(app::Context& ctx, const web::Request& r) {
  auto id = PathID(ctx, r, "id", 10120101, "Provided Cluster ID is invalid.");
  if (id.err) return Fail(ctx, id.err);
  return Reply(ctx, models::GetClusterCores(ctx, id.value), 200);
}

}  // namespace handlers
