// PUT and DELETE /api/maintenance: the operator's switch between Normal and Maintenance mode.
#include <string>

#include <nlohmann/json.hpp>

#include "handlers/handler.hpp"
#include "app/mode.hpp"

namespace ctrls {

namespace {

Answer changeJORVMode(const std::string& mode) {
  bool ok = mode == "Normal" ? models::UnSetJORVModeMaintenance() : models::SetJORVModeMaintenance();
  if (!ok) return FailQuietly(utils::Error("JORV did not go to " + mode + " mode").WithStatus(503));
  nlohmann::ordered_json body = {{"message", "JORV is in " + mode + " mode"}, {"status", 200}};
  return Answer::JSON(200, body.dump());
}

}  // namespace

Answer GoToMaintenance(app::Context&, const web::Request&) { return changeJORVMode("Maintenance"); }
Answer GoToNormalMode(app::Context&, const web::Request&) { return changeJORVMode("Normal"); }

}  // namespace ctrls
