// POST /api/clusters/create: a whole cluster built on AWS.
#include <nlohmann/json.hpp>

#include "handlers/handlers.hpp"
#include "models/aws_clusters/aws_build.hpp"

namespace handlers {

Answer CreateCluster(app::Context& ctx, const web::Request& r) {
  auto body = DecodeBody<models::Cluster>(ctx, r, 400, 10100114);
  if (!body.ok()) return FailQuietly(body.err);
  // The availability zone of the cluster's subnet is read here: the served record never has one.
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  if (j.is_object() && j.contains("zone") && j["zone"].is_string() && !j["zone"].get<std::string>().empty()) {
    body.value.Zone = j["zone"].get<std::string>();
  }
  return Reply(ctx, models::CreateCluster(ctx, std::move(body.value), std::nullopt), 202);
}

}  // namespace handlers
