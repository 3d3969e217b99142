// PUT and DELETE /api/maintenance: the operator's switch between Normal and Maintenance mode.
#include <string>

#include <nlohmann/json.hpp>

#include "handlers/handler.hpp"
#include "app/mode.hpp"

namespace handlers {

namespace {

// The result of the switch decides the answer: false gives 503 and names the mode that was not
// reached. Any target other than Normal takes the maintenance call.
Answer changeJORVMode(app::ServerMode to) {
  bool ok = to == app::ServerMode::Normal ? app::UnSetJORVModeMaintenance() : app::SetJORVModeMaintenance();
  const std::string mode(app::ServerModeText(to));
  if (!ok) return FailQuietly(base::Error("JORV did not go to " + mode + " mode").WithStatus(503));
  // The ordered JSON type keeps "message" before "status"; the status in the body must match the
  // 200 answered below.
  nlohmann::ordered_json body = {{"message", "JORV is in " + mode + " mode"}, {"status", 200}};
  return Answer::JSON(200, body.dump());
}

}  // namespace

Answer GoToMaintenance(app::Context&, const web::Request&) { return changeJORVMode(app::ServerMode::Maintenance); }
Answer GoToNormalMode(app::Context&, const web::Request&) { return changeJORVMode(app::ServerMode::Normal); }

}  // namespace handlers
