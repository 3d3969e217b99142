// Local user accounts: the served user record, validation, password hashing, the per-user
// token, deletion, the lists of users a role may be given to or taken from, and the two
// accounts the server makes for itself at start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/db/user.hpp"
#include "models/result.hpp"
#include "utils/callos/callos.hpp"
#include "utils/uxlog/uxlog.hpp"

namespace models {

// The served user record; also the body of POST /api/users and the login answer.
struct User {
  uint32_t ID = 0;
  std::string Username;
  std::string Password;  // always served empty
  std::string Email;
  std::string Role;  // the role's NAME
  std::string Company;
  std::string Phone;
  std::string Birthday;
  std::vector<std::string> PageAccess;
  bool IsSuperAdmin = false;
  bool HasChangedCredentials = false;
  std::string Token;
  std::string RequestID;  // always served empty

  nlohmann::ordered_json ToJson() const;
  // The same JSON text as ToJson().dump(), written straight into out (the lists are long).
  void AppendJson(std::string& out) const;
  // Decodes a request body; nullopt (with *error) when it is not a JSON object of this shape.
  static std::optional<User> FromBody(std::string_view body, std::string* error);
};

// PUT /api/users/{id}.
struct UserEdit {
  std::string Username, OldPassword, NewPassword, Email, Company, Phone, Birthday;
  static std::optional<UserEdit> FromBody(std::string_view body, std::string* error);
};

// PUT /api/users/{id}/password.
struct PasswordChangeOpts {
  std::string Username, NewPassword, OldPassword;
  static std::optional<PasswordChangeOpts> FromBody(std::string_view body, std::string* error);
};

// The served record of a stored user row.
User serializeUser(const db::User& u);
// The e-mail and phone rules of user validation.
bool IsValidEmail(std::string_view s);
bool IsValidPhone(std::string_view s);

class userCtrl : public uxlog::RequestCtrl {
 public:
  explicit userCtrl(const uxlog::RequestCtrl& rc)
      : RequestID(rc.GetRequestID()), LoggedInUser(rc.GetLoggedInUser()) {}
  std::string GetLoggedInUser() const override { return LoggedInUser; }
  std::string GetRequestID() const override { return RequestID; }

  Result<User> Create(const User& body, bool hasChangedCredentials);
  Result<Empty> Edit(const UserEdit& body, uint32_t id, const callos::Client& client);
  Result<Empty> EditPassword(uint32_t id, const callos::Client& client, const PasswordChangeOpts& body);
  Result<User> GetUser(uint32_t id);
  Result<Empty> DeleteUser(uint32_t id, const callos::Client& client);
  Result<std::vector<User>> GetUsers();
  Result<std::vector<User>> GetAvailableUsersForAssign(const callos::Client& client, uint32_t roleID);
  Result<std::vector<User>> GetAvailableUsersForDeAssign(const callos::Client& client, uint32_t roleID);
  // The user named `username` when `password` confirms its hash, with the session cookie set
  // on `w` and a new bearer token in the record's "token".
  base::Result<User> LoginTest(const std::string& username, const std::string& password,
                                          web::Response& w, const web::Request& r);

  // Start-up: the default super administrator and the controller service account.
  base::Result<User> CreateDefaultUser();
  base::Result<User> CreateQuenlorUser();

  std::string RequestID;
  std::string LoggedInUser;

 private:
  uxlog::RequestLog log() const { return uxlog::NewRequestLog(*this); }
  Result<std::vector<User>> availableUsers(const callos::Client& client, uint32_t roleID, bool assign);
};

userCtrl NewUserCtrl(const uxlog::RequestCtrl& rc);

// Runs the start-up account steps (default super administrator, then the controller service
// account) under the request ID "orvella-scheduler". Waits for the database while it does not
// answer, unless the process is ending.
void CreateStartupAccounts();
// Runs CreateStartupAccounts on a thread of its own. The thread is joined when the process ends
// (before the configuration and the database handle are destroyed), and stops waiting then.
void StartStartupAccounts();

}  // namespace models
