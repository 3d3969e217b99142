// Local user accounts: the served user record, validation, password hashing, the per-user
// token, deletion, the lists of users a role may be given to or taken from, and the two
// accounts the server makes for itself at start.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/accounts/user.hpp"
#include "json/jsonfields.hpp"
#include "app/context.hpp"
#include "base/error.hpp"
#include "app/callos.hpp"
#include "log/uxlog.hpp"

namespace models {

// The served user record, over the types of its texts and of its page list: User owns them;
// UserView points into a stored row and at a page list written once, for a list that is written
// row by row without copying each row's texts.
template <class Text, class Pages>
struct UserRecord {
  uint32_t ID = 0;
  Text Username;
  Text Password;  // always served empty
  Text Email;
  Text Role;  // the role's NAME
  Text Company;
  Text Phone;
  Text Birthday;
  Pages PageAccess;
  bool IsSuperAdmin = false;
  bool HasChangedCredentials = false;
  Text Token;
  Text RequestID;  // always served empty

  template <class V>
  void Fields(V& v) {
    v("ID", ID);
    v("Username", Username);
    v("Password", Password);
    v("Email", Email);
    v("Role", Role);
    v("Company", Company);
    v("Phone", Phone);
    v("Birthday", Birthday);
    v("PageAccess", PageAccess);
    v("IsSuperAdmin", IsSuperAdmin);
    v("HasChangedCredentials", HasChangedCredentials);
    v("Token", Token);
    v("RequestID", RequestID, {.json = "RequestID"});
  }
};

// Also the body of POST /api/users and the login answer.
using User = UserRecord<std::string, std::vector<std::string>>;
using UserView = UserRecord<std::string_view, json::Raw>;

// PUT /api/users/{id}. The ID, role and credentials mark are read (a value of the wrong type
// refuses the body) and not used.
struct UserEdit {
  uint32_t ID = 0;
  std::string Username, OldPassword, NewPassword, Email, Role, Company, Phone, Birthday;
  bool HasChangedCredentials = false;

  template <class V>
  void Fields(V& v) {
    v("ID", ID);
    v("Username", Username);
    v("OldPassword", OldPassword);
    v("NewPassword", NewPassword);
    v("Email", Email);
    v("Role", Role);
    v("Company", Company);
    v("Phone", Phone);
    v("Birthday", Birthday);
    v("HasChangedCredentials", HasChangedCredentials);
  }
};

// PUT /api/users/{id}/password.
struct PasswordChangeOpts {
  std::string Username, NewPassword, OldPassword;

  template <class V>
  void Fields(V& v) {
    v("Username", Username);
    v("NewPassword", NewPassword);
    v("OldPassword", OldPassword);
  }
};

// A confirmed login: the served user (with a new bearer token) and the client the session
// cookie is to hold.
struct Login {
  User user;
  app::Client client;
  std::string session;  // the session this login opened
};

// How long a login with this user name waits before it is checked: nothing at first, then longer
// and longer after repeated failures for the name (bounded).
std::chrono::milliseconds LoginDelay(const std::string& username);

// The served record of a stored user row.
User serializeUser(const db::User& u);
// The e-mail and phone rules of user validation.
bool IsValidEmail(std::string_view s);
bool IsValidPhone(std::string_view s);

class userCtrl {
 public:
  explicit userCtrl(app::Context& ctx) : ctx_(ctx) {}

  base::Result<User> Create(const User& body, bool hasChangedCredentials);
  base::Result<base::Empty> Edit(const UserEdit& body, uint32_t id, const app::Client& client);
  base::Result<base::Empty> EditPassword(uint32_t id, const app::Client& client,
                                         const PasswordChangeOpts& body);
  base::Result<User> GetUser(uint32_t id);
  base::Result<base::Empty> DeleteUser(uint32_t id, const app::Client& client);
  // The stored users, newest first, each handed to `each` as its served record is made (the
  // list is written out as it is read, without a list of served copies). The view holds for the
  // call only.
  base::Result<base::Empty> EachUser(const std::function<void(const UserView&)>& each);
  base::Result<std::vector<User>> GetUsers();
  base::Result<std::vector<User>> GetAvailableUsersForAssign(const app::Client& client, uint32_t roleID);
  base::Result<std::vector<User>> GetAvailableUsersForDeAssign(const app::Client& client, uint32_t roleID);
  // The user named `username` when `password` confirms its hash, with a new bearer token in the
  // record's "token" and the client for the session.
  base::Result<Login> LoginTest(const std::string& username, const std::string& password);

  // Start-up: the default super administrator and the controller service account.
  base::Result<User> CreateDefaultUser();
  base::Result<User> CreateQuenlorUser();

 private:
  const uxlog::RequestLog& log() const { return ctx_.Log(); }
  sql::Handle& db() const { return ctx_.DB(); }
  // The stored users but the service account, newest first.
  base::Result<base::Empty> eachStored(const std::function<void(const db::User&)>& each);
  base::Result<std::vector<User>> availableUsers(const app::Client& client, uint32_t roleID, bool assign);

  app::Context& ctx_;
};

userCtrl NewUserCtrl(app::Context& ctx);

// Runs the start-up account steps (default super administrator, then the controller service
// account) under the request ID "orvella-scheduler". Waits for the database while it does not
// answer and tries an account again while the database fails it, unless asked to stop.
void CreateStartupAccounts(std::stop_token stop = {});
// Runs CreateStartupAccounts as a job of the server's job pool, which stops and joins it when
// the process ends (before the configuration and the database handle are destroyed).
void StartStartupAccounts();

// Logins wait while the start-up accounts are being made: a client that logs in the moment the
// server listens (a controller announcing itself to a server that has just started on a new
// database) is not refused for an account a moment from existing. The server marks the
// accounts pending before it listens; CreateStartupAccounts ends the hold when it returns.
void HoldLoginsForStartupAccounts();
// Ends the hold (also when the step cannot run at all).
void ReleaseLoginsHold();
// Returns once the start-up accounts are no longer pending, or after `limit`.
void WaitForStartupAccounts(std::chrono::milliseconds limit);

}  // namespace models
