// The user routes under /api/users and the available-user lists of a role.
#include "ctrls/accounts_common.hpp"
#include "ctrls/registry.hpp"
#include "models/users.hpp"
#include "utils/helpers.hpp"

namespace ctrls {

void CreateUser(web::Response& w, web::Request& r) {
  uxlog::RequestLog log = uxlog::NewRequestCtrl(r);
  std::string why;
  auto body = models::User::FromBody(r.body, &why);
  // A bad body gives 422 here, not the 400 of the other user routes, and the final false keeps the
  // decoder's reason out of the log.
  if (!body) return badBody(w, 422, 10105101, why, log, false);
  // A new user has no role and has not changed its credentials, whatever the body says.
  body->Role.clear();
  // Create receives the body as it now stands, so the role has to be cleared before this call.
  answerRecord(w, models::NewUserCtrl(log).Create(*body, false), log);
}

void GetUsers(web::Response& w, web::Request& r) {
  uxlog::RequestLog log = uxlog::NewRequestCtrl(r);
  answerList(w, models::NewUserCtrl(log).GetUsers(), log);
}

// Reads by the path ID alone; unlike the editing routes, it does not hand the logged-in client to
// the controller.
void GetUser(web::Response& w, web::Request& r) {
  uxlog::RequestLog log = uxlog::NewRequestCtrl(r);
  auto id = pathID(w, r, "id", 10105119, "Invalid User ID provided.", log);
  if (!id) return;
  answerRecord(w, models::NewUserCtrl(log).GetUser(*id), log);
}

namespace {

// The logged-in client, or a 401 answer.
std::optional<callos::Client> client(web::Response& w, const web::Request& r, const uxlog::RequestLog& log) {
  // Gives the same 401 and code 10100001 as the role assignment routes. An empty return means the
  // answer is already written and the caller must only return.
  auto [c, err] = utils::GetClient(r);
  if (err) {
    log.Error(err);
    utils::HttpError(w, 401, {utils::NewError(10100001, err.Text())});
    return std::nullopt;
  }
  return c;
}

}  // namespace

// The client is checked before the ID and the body, so a request without a valid client gets 401
// even when its ID is bad too.
void EditUser(web::Response& w, web::Request& r) {
  uxlog::RequestLog log = uxlog::NewRequestCtrl(r);
  auto c = client(w, r, log);
  if (!c) return;
  auto id = pathID(w, r, "id", 10105118, "Invalid User ID provided.", log);
  if (!id) return;
  std::string why;
  auto body = models::UserEdit::FromBody(r.body, &why);
  if (!body) return badBody(w, 400, 10105109, why, log);
  // The dereferences rely on the early returns above. The argument order is body, ID, client,
  // whereas EditPassword passes ID, client, body.
  answerEmpty(w, models::NewUserCtrl(log).Edit(*body, *id, *c), log);
}

// Checks in the same order as EditUser: client, ID, then body. The target user comes from the path
// and the acting one from the client, so the controller receives both.
void EditPassword(web::Response& w, web::Request& r) {
  uxlog::RequestLog log = uxlog::NewRequestCtrl(r);
  auto c = client(w, r, log);
  if (!c) return;
  auto id = pathID(w, r, "id", 10150130, "Invalid User ID provided.", log);
  if (!id) return;
  std::string why;
  auto body = models::PasswordChangeOpts::FromBody(r.body, &why);
  if (!body) return badBody(w, 400, 10150129, why, log);
  answerEmpty(w, models::NewUserCtrl(log).EditPassword(*id, *c, *body), log);
}

// Here the ID is checked first, so a bad ID without a valid client gives 400 and not 401 as in
// EditUser. Swapping the two checks would change the answer.
void DeleteUser(web::Response& w, web::Request& r) {
  uxlog::RequestLog log = uxlog::NewRequestCtrl(r);
  auto id = pathID(w, r, "id", 10150120, "Invalid User ID provided.", log);
  if (!id) return;
  auto c = client(w, r, log);
  if (!c) return;
  answerEmpty(w, models::NewUserCtrl(log).DeleteUser(*id, *c), log);
}

// The path ID names a role, not a user, hence the role message and a code from the role range.
void GetAvailableUsersForAssignRole(web::Response& w, web::Request& r) {
  uxlog::RequestLog log = uxlog::NewRequestCtrl(r);
  auto id = pathID(w, r, "id", 10107129, "Invalid Role ID provided.", log);
  if (!id) return;
  auto c = client(w, r, log);
  if (!c) return;
  // The client goes first and the role ID second, the reverse of the order in which they were
  // checked.
  answerList(w, models::NewUserCtrl(log).GetAvailableUsersForAssign(*c, *id), log);
}

// Differs from the assign list only in its ID code and the controller method, so a change to the
// checks of one usually belongs in both.
void GetAvailableUsersForDeassignRole(web::Response& w, web::Request& r) {
  uxlog::RequestLog log = uxlog::NewRequestCtrl(r);
  auto id = pathID(w, r, "id", 10107130, "Invalid Role ID provided.", log);
  if (!id) return;
  auto c = client(w, r, log);
  if (!c) return;
  answerList(w, models::NewUserCtrl(log).GetAvailableUsersForDeAssign(*c, *id), log);
}

// The name given here is the lookup key, and a second registration under the same name would
// replace the first without notice.
JORV_REGISTER_HANDLER(CreateUser);
JORV_REGISTER_HANDLER(GetUsers);
JORV_REGISTER_HANDLER(GetUser);
JORV_REGISTER_HANDLER(EditUser);
JORV_REGISTER_HANDLER(EditPassword);
JORV_REGISTER_HANDLER(DeleteUser);
JORV_REGISTER_HANDLER(GetAvailableUsersForAssignRole);
JORV_REGISTER_HANDLER(GetAvailableUsersForDeassignRole);

}  // namespace ctrls
