// The role routes under /api/roles.
#include "ctrls/accounts_common.hpp"
#include "ctrls/registry.hpp"
#include "models/roles.hpp"
#include "utils/helpers.hpp"

namespace ctrls {

// Nothing reaches the controller unless the body decodes. On success the status comes from the
// controller's result and is not fixed here.
void CreateRole(web::Response& w, web::Request& r) {
  uxlog::RequestLog log = uxlog::NewRequestCtrl(r);
  std::string why;
  auto body = models::Role::FromBody(r.body, &why);
  if (!body) return badBody(w, 400, 10107101, why, log);
  answerRecord(w, models::NewRoleCtrl(log).Create(*body), log);
}

void GetRoles(web::Response& w, web::Request& r) {
  uxlog::RequestLog log = uxlog::NewRequestCtrl(r);
  answerList(w, models::NewRoleCtrl(log).GetRoles(), log);
}

void GetRole(web::Response& w, web::Request& r) {
  uxlog::RequestLog log = uxlog::NewRequestCtrl(r);
  auto id = pathID(w, r, "id", 10107114, "Invalid Role ID provided.", log);
  // Tests whether an ID was read, not its value, so an ID of 0 is not stopped by this line.
  if (!id) return;
  answerRecord(w, models::NewRoleCtrl(log).GetRole(*id), log);
}

// Uses 10107115 where GetRole uses 10107114 with the same text; the code alone separates the two
// routes.
void DeleteRole(web::Response& w, web::Request& r) {
  uxlog::RequestLog log = uxlog::NewRequestCtrl(r);
  auto id = pathID(w, r, "id", 10107115, "Invalid Role ID provided.", log);
  if (!id) return;
  answerEmpty(w, models::NewRoleCtrl(log).DeleteRole(*id), log);
}

namespace {

// Both IDs of an assignment route and the caller's user ID; false when an answer was written.
bool assignmentArgs(web::Response& w, const web::Request& r, const uxlog::RequestLog& log,
                    int64_t roleCode, int64_t userCode, uint32_t* role, uint32_t* user,
                    std::string* caller) {
  // The outputs are set only after all three lookups succeed, so a false return leaves the
  // caller's variables untouched.
  auto rid = pathID(w, r, "id", roleCode, "Invalid Role ID provided.", log);
  if (!rid) return false;
  auto uid = pathID(w, r, "user_id", userCode, "Invalid User ID provided.", log);
  if (!uid) return false;
  // Comes after both IDs: a request with a bad role ID and no valid client gets the 400, not the
  // 401.
  auto [c, err] = utils::GetClient(r);
  if (err) {
    log.Error(err);
    // Here the client sees the error's own text, unlike a body that does not decode, whose reason
    // stays in the log.
    utils::HttpError(w, 401, {utils::NewError(10100001, err.Text())});
    return false;
  }
  *role = *rid;
  *user = *uid;
  *caller = c.UserID;
  return true;
}

}  // namespace

// The zeros are only starting values; they are overwritten before use, because a false return ends
// the handler with the answer already written.
void AssignRole(web::Response& w, web::Request& r) {
  uxlog::RequestLog log = uxlog::NewRequestCtrl(r);
  uint32_t role = 0, user = 0;
  std::string caller;
  if (!assignmentArgs(w, r, log, 10107117, 10107118, &role, &user, &caller)) return;
  // The caller comes first, then role, then user. The last two are both uint32_t, so swapping them
  // would compile and assign the wrong pair.
  answerEmpty(w, models::NewRoleCtrl(log).AssignRole(caller, role, user), log);
}

// Mirrors AssignRole through the same helper; only the two ID codes and the controller call
// differ.
void DeAssignRole(web::Response& w, web::Request& r) {
  uxlog::RequestLog log = uxlog::NewRequestCtrl(r);
  uint32_t role = 0, user = 0;
  std::string caller;
  if (!assignmentArgs(w, r, log, 10107121, 10107122, &role, &user, &caller)) return;
  answerEmpty(w, models::NewRoleCtrl(log).DeAssignRole(caller, role, user), log);
}

// Success is answered with the controller's status and no body, so the client does not get the
// changed role back.
void EnableRole(web::Response& w, web::Request& r) {
  uxlog::RequestLog log = uxlog::NewRequestCtrl(r);
  auto id = pathID(w, r, "id", 10107125, "Invalid Role ID provided.", log);
  if (!id) return;
  answerEmpty(w, models::NewRoleCtrl(log).EnableRole(*id), log);
}

// The counterpart of EnableRole, kept as a separate route with its own ID code.
void DisableRole(web::Response& w, web::Request& r) {
  uxlog::RequestLog log = uxlog::NewRequestCtrl(r);
  auto id = pathID(w, r, "id", 10107126, "Invalid Role ID provided.", log);
  if (!id) return;
  answerEmpty(w, models::NewRoleCtrl(log).DisableRole(*id), log);
}

// These registrars are static objects that fill the registry before main, so a handler left out
// here would make its route answer 501.
JORV_REGISTER_HANDLER(CreateRole);
JORV_REGISTER_HANDLER(GetRoles);
JORV_REGISTER_HANDLER(GetRole);
JORV_REGISTER_HANDLER(DeleteRole);
JORV_REGISTER_HANDLER(AssignRole);
JORV_REGISTER_HANDLER(DeAssignRole);
JORV_REGISTER_HANDLER(EnableRole);
JORV_REGISTER_HANDLER(DisableRole);

}  // namespace ctrls
