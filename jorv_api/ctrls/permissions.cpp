// The permission routes under /api/permissions.
#include "ctrls/accounts_common.hpp"
#include "ctrls/registry.hpp"
#include "models/permissions.hpp"

namespace ctrls {

// The answer is the controller's failure or a JSON array; an empty list is written as [].
void GetPermissions(web::Response& w, web::Request& r) {
  uxlog::RequestLog log = uxlog::NewRequestCtrl(r);
  answerList(w, models::NewPermissionCtrl(log).GetPermissions(), log);
}

// On a bad ID pathID has already written the 400, so the handler must only return; going on would
// answer twice.
void GetPermissionsPerRG(web::Response& w, web::Request& r) {
  uxlog::RequestLog log = uxlog::NewRequestCtrl(r);
  auto rg = pathID(w, r, "rg", 10111109, "Provided Resource Group ID is invalid.", log);
  if (!rg) return;
  answerList(w, models::NewPermissionCtrl(log).GetPermissionsForRG(*rg), log);
}

// The group is read before the role, so when both are bad the client sees only 10111101.
void CreatePermissionForRole(web::Response& w, web::Request& r) {
  uxlog::RequestLog log = uxlog::NewRequestCtrl(r);
  auto rg = pathID(w, r, "rg", 10111101, "Provided Resource Group ID is invalid.", log);
  if (!rg) return;
  auto rl = pathID(w, r, "rl", 10111102, "Invalid Role ID provided.", log);
  if (!rl) return;
  answerEmpty(w, models::NewPermissionCtrl(log).AddPermission(*rg, *rl), log);
}

// Same order of checks as in CreatePermissionForRole, but with codes of its own, so the code tells
// which route refused the ID.
void DeletePermissionForRole(web::Response& w, web::Request& r) {
  uxlog::RequestLog log = uxlog::NewRequestCtrl(r);
  auto rg = pathID(w, r, "rg", 10111106, "Provided Resource Group ID is invalid.", log);
  if (!rg) return;
  auto rl = pathID(w, r, "rl", 10111107, "Invalid Role ID provided.", log);
  if (!rl) return;
  answerEmpty(w, models::NewPermissionCtrl(log).DeletePermission(*rg, *rl), log);
}

// The path is checked before the body is decoded, so a bad role ID hides a bad body.
void UpdatePermissionForRGs(web::Response& w, web::Request& r) {
  uxlog::RequestLog log = uxlog::NewRequestCtrl(r);
  auto role = pathID(w, r, "role_id", 10111115, "Provided Role ID is invalid.", log);
  if (!role) return;
  std::string why;
  auto body = models::UpdateRolePermission::FromBody(r.body, &why);
  // The decoder's reason goes to the log only; the client gets the fixed text of badBody.
  if (!body) return badBody(w, 400, 10111114, why, log);
  answerEmpty(w, models::NewPermissionCtrl(log).UpdatePermissionForRGs(*role, *body), log);
}

// The function's name becomes the registered name, so renaming a handler also means changing the
// route table.
JORV_REGISTER_HANDLER(GetPermissions);
JORV_REGISTER_HANDLER(GetPermissionsPerRG);
JORV_REGISTER_HANDLER(CreatePermissionForRole);
JORV_REGISTER_HANDLER(DeletePermissionForRole);
JORV_REGISTER_HANDLER(UpdatePermissionForRGs);

}  // namespace ctrls
