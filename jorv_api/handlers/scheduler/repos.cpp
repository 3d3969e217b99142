// A cluster's template repositories.
#include "handlers/handler.hpp"
#include "models/scheduler/repos.hpp"

namespace handlers {

Answer GetClusterRepos(app::Context& ctx, const web::Request& r) {
  auto id = PathID(ctx, r, "cl_id", 10125101, "Provided Cluster ID is invalid.");
  if (id.err) return Fail(ctx, id.err);
  return Reply(ctx, models::GetClusterRepos(ctx, id.value), 200);
}

// The body is decoded before the cluster ID is read, so a request with both wrong is answered with
// 10125104 and not 10125105.
Answer AddClusterRepo(app::Context& ctx, const web::Request& r) {
  auto body = DecodeBody<models::CreateRepoOpts>(ctx, r, 400, 10125104);
  if (body.err) return Fail(ctx, body.err);
  auto id = PathID(ctx, r, "cl_id", 10125105, "Provided Cluster ID is invalid.");
  if (id.err) return Fail(ctx, id.err);
  return Reply(ctx, models::AddClusterRepo(ctx, id.value, body.value), 200);
}

// Both IDs must parse before the model is called. The cluster is read first, so a request with
// both wrong gets 10125102. Success is answered with 204, while the list and the create answer
// 200.
Answer DeleteClusterRepo(app::Context& ctx, const web::Request& r) {
  auto cl = PathID(ctx, r, "cl_id", 10125102, "Provided Cluster ID is invalid.");
  if (cl.err) return Fail(ctx, cl.err);
  auto id = PathID(ctx, r, "id", 10125103, "Invalid Repository ID provided.");
  if (id.err) return Fail(ctx, id.err);
  return Reply(ctx, models::DeleteClusterRepo(ctx, cl.value, id.value), 204);
}

}  // namespace handlers
