// PUT and DELETE /api/maintenance: the operator's switch between Normal and Maintenance mode.
#include <string>

#include <nlohmann/json.hpp>

#include "handlers/handler.hpp"
#include "app/mode.hpp"

namespace ctrls {

namespace {

Answer changeJORVMode(models::ServerMode to) {
  bool ok = to == models::ServerMode::Normal ? models::UnSetJORVModeMaintenance() : models::SetJORVModeMaintenance();
  const std::string mode(models::ServerModeText(to));
  if (!ok) return FailQuietly(utils::Error("JORV did not go to " + mode + " mode").WithStatus(503));
  nlohmann::ordered_json body = {{"message", "JORV is in " + mode + " mode"}, {"status", 200}};
  return Answer::JSON(200, body.dump());
}

}  // namespace

Answer GoToMaintenance(app::Context&, const web::Request&) { return changeJORVMode(models::ServerMode::Maintenance); }
Answer GoToNormalMode(app::Context&, const web::Request&) { return changeJORVMode(models::ServerMode::Normal); }

}  // namespace ctrls
