// PUT and DELETE /api/maintenance: the operator's switch between Normal and Maintenance mode.
#include <string>

#include <nlohmann/json.hpp>

#include "ctrls/registry.hpp"
#include "models/mode.hpp"
#include "utils/http_helpers.hpp"

namespace ctrls {

namespace {

// Only the exact word "Normal" ends maintenance; any other text starts it, so callers must pass
// one of the two names.
void changeJORVMode(const std::string& mode, web::Response& w, web::Request&) {
  bool ok = mode == "Normal" ? models::UnSetJORVModeMaintenance() : models::SetJORVModeMaintenance();
  if (!ok) {
    utils::HttpError(w, 503, {utils::Error("JORV did not go to " + mode + " mode")});
    return;
  }
  // The ordered type keeps message first: {"message":"JORV is in Normal mode","status":200}. The
  // body repeats the HTTP status, so both must change together.
  nlohmann::ordered_json body = {{"message", "JORV is in " + mode + " mode"}, {"status", 200}};
  w.WriteHeader(200);
  w.Write(body.dump());
}

}  // namespace

void GoToMaintenance(web::Response& w, web::Request& r) { changeJORVMode("Maintenance", w, r); }
void GoToNormalMode(web::Response& w, web::Request& r) { changeJORVMode("Normal", w, r); }

JORV_REGISTER_HANDLER(GoToMaintenance);
JORV_REGISTER_HANDLER(GoToNormalMode);

}  // namespace ctrls
