/*
 * Turns user requests into stored accounts and back. The FromBody functions parse a body into a
 * plain record, the userCtrl methods check it and read or write db::User rows through the shared
 * db::DBHandle, and serializeUser makes the outward User that ToJson or AppendJson prints.
 * Handler-style methods return a value, an HTTP status and an error, while login and the start-up
 * methods return a value and an error. At start a background thread waits for the database, then
 * makes the default super admin and after it the service account, which needs that super admin to
 * exist.
 */
#include "models/users.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "confs/confs.hpp"
#include "jwt/jwt.hpp"
#include "models/db/role.hpp"
#include "models/roles.hpp"
#include "utils/cookie/cookie.hpp"
#include "utils/helpers.hpp"
#include "utils/hostaddr.hpp"
#include "utils/volutils/volutils.hpp"

namespace models {

namespace {

using utils::Error;
using utils::FieldError;
using utils::NewError;

// The bcrypt cost is a base-2 logarithm: 10 means 1024 key expansion rounds, and each step up
// doubles the time of every hash and every login check.
constexpr int kBcryptCost = 10;
// bcrypt takes at most 72 bytes of input. The limit counts bytes, not characters, so a password of
// 40 two-byte UTF-8 letters is 80 bytes and is refused.
constexpr size_t kMaxPasswordBytes = 72;

// Page names sent to the client in page_access. They are derived from the role on each
// serialization and not read from the row, so a change here reaches existing users at once.
const std::vector<std::string> kAdminPages = {
    "Infrastructure", "Dashboard", "Clusters", "Resource Groups", "App Library",
    "Jobs",           "Backups",   "Users",    "Users Dashboard", "Settings",
    "Updates",        "Sections",  "Administration", "General",  "Health Status"};
// Lacks five of the admin pages: Clusters, Users, Users Dashboard, Administration and Health
// Status. Any role other than admin, the empty one included, gets this list.
const std::vector<std::string> kUserPages = {"Infrastructure", "Dashboard", "App Library",
                                             "Resource Groups", "Jobs",     "Backups",
                                             "Settings",        "Updates",  "Sections",
                                             "General"};

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char holding a non-ASCII byte can be.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Recognises the configured service account by exact name. Edit, EditPassword and DeleteUser
// answer 404 for it, as for an ID that does not exist, and the list methods leave it out.
bool isQuenlor(const db::User& u) { return u.Username == confs::Conf.QuenlorUsername; }

// The per-user token: HS256 over {"UserId": id}, keyed with the environment's token_password.
std::string perUserToken(uint32_t id) {
  // The payload needs the row's ID, so Create can call this only after the row has been stored. A
  // signing failure comes back as an empty string, not as an error.
  const char* key = std::getenv("token_password");
  auto t = jwt::SignHS256({{"UserId", id}}, key ? key : "");
  return t.ok() ? t.value : std::string();
}

// bcrypt hashes carry a random salt, so hashing the password again and comparing strings would not
// match; the comparison has to go through the stored hash. Both arguments are strings, so the
// compiler does not catch a swap: the hash comes first.
bool confirms(const std::string& hash, const std::string& password) {
  return jwt::ComparePassword(hash, password).value;
}

}  // namespace

// --- records -------------------------------------------------------------------------------

nlohmann::ordered_json User::ToJson() const {
  // Keys and their order match AppendJson. A field added to one must be added to the other, or the
  // two forms of a user drift apart.
  return {{"id", ID},
          {"username", Username},
          {"password", Password},
          {"email", Email},
          {"role", Role},
          {"company", Company},
          {"phone", Phone},
          {"birthday", Birthday},
          {"page_access", PageAccess},
          {"is_super_admin", IsSuperAdmin},
          {"has_changed_credentials", HasChangedCredentials},
          {"token", Token},
          {"RequestID", RequestID}};
}

// Writes the same object as ToJson straight into the caller's string, without building a JSON tree
// first. It appends and does not clear out, so several users can be written one after another.
void User::AppendJson(std::string& out) const {
  // The key argument already holds the leading comma, the quotes and the colon; only the value is
  // escaped. That is why id, the first member, is written separately without a comma.
  auto str = [&](const char* key, const std::string& v) {
    out += key;
    utils::AppendJsonString(out, v);
  };
  out += "{\"id\":" + std::to_string(ID);
  str(",\"username\":", Username);
  str(",\"password\":", Password);
  str(",\"email\":", Email);
  str(",\"role\":", Role);
  str(",\"company\":", Company);
  str(",\"phone\":", Phone);
  str(",\"birthday\":", Birthday);
  out += ",\"page_access\":[";
  for (size_t i = 0; i < PageAccess.size(); ++i) {
    // The comma goes before each element but the first, so an empty list gives [] and two pages
    // give ["a","b"].
    if (i) out += ',';
    utils::AppendJsonString(out, PageAccess[i]);
  }
  out += "],\"is_super_admin\":";
  out += IsSuperAdmin ? "true" : "false";
  out += ",\"has_changed_credentials\":";
  out += HasChangedCredentials ? "true" : "false";
  str(",\"token\":", Token);
  str(",\"RequestID\":", RequestID);
  out += '}';
}

std::optional<User> User::FromBody(std::string_view body, std::string* error) {
  auto obj = utils::ParseBodyObject(body, error);
  if (!obj) return std::nullopt;
  User u;
  // The || chain stops at the first field that fails to decode, so error describes that field and
  // the half-filled record is dropped.
  if (!utils::DecodeField(*obj, "id", u.ID, error) ||
      !utils::DecodeField(*obj, "username", u.Username, error) ||
      !utils::DecodeField(*obj, "password", u.Password, error) ||
      !utils::DecodeField(*obj, "email", u.Email, error) ||
      !utils::DecodeField(*obj, "role", u.Role, error) ||
      !utils::DecodeField(*obj, "company", u.Company, error) ||
      !utils::DecodeField(*obj, "phone", u.Phone, error) ||
      !utils::DecodeField(*obj, "birthday", u.Birthday, error) ||
      !utils::DecodeField(*obj, "page_access", u.PageAccess, error) ||
      !utils::DecodeField(*obj, "is_super_admin", u.IsSuperAdmin, error) ||
      !utils::DecodeField(*obj, "has_changed_credentials", u.HasChangedCredentials, error) ||
      !utils::DecodeField(*obj, "token", u.Token, error) ||
      !utils::DecodeField(*obj, "RequestID", u.RequestID, error)) {
    return std::nullopt;
  }
  return u;
}

std::optional<UserEdit> UserEdit::FromBody(std::string_view body, std::string* error) {
  auto obj = utils::ParseBodyObject(body, error);
  if (!obj) return std::nullopt;
  UserEdit e;
  // The id, role and has_changed_credentials values are decoded into locals and then dropped. A
  // field that does not decode still rejects the body, but an edit cannot change the role or the
  // flag through it: the ID comes to Edit as a separate argument.
  uint32_t id = 0;
  std::string role;
  bool changed = false;
  if (!utils::DecodeField(*obj, "id", id, error) ||
      !utils::DecodeField(*obj, "username", e.Username, error) ||
      !utils::DecodeField(*obj, "old_password", e.OldPassword, error) ||
      !utils::DecodeField(*obj, "new_password", e.NewPassword, error) ||
      !utils::DecodeField(*obj, "email", e.Email, error) ||
      !utils::DecodeField(*obj, "role", role, error) ||
      !utils::DecodeField(*obj, "company", e.Company, error) ||
      !utils::DecodeField(*obj, "phone", e.Phone, error) ||
      !utils::DecodeField(*obj, "birthday", e.Birthday, error) ||
      !utils::DecodeField(*obj, "has_changed_credentials", changed, error)) {
    return std::nullopt;
  }
  return e;
}

std::optional<PasswordChangeOpts> PasswordChangeOpts::FromBody(std::string_view body,
                                                              std::string* error) {
  auto obj = utils::ParseBodyObject(body, error);
  if (!obj) return std::nullopt;
  PasswordChangeOpts p;
  // Only decodes; the length, equality and ownership rules are checked in EditPassword.
  if (!utils::DecodeField(*obj, "username", p.Username, error) ||
      !utils::DecodeField(*obj, "new_password", p.NewPassword, error) ||
      !utils::DecodeField(*obj, "old_password", p.OldPassword, error)) {
    return std::nullopt;
  }
  return p;
}

// The step from a stored row to what a client may see. Password is not copied, so the hash stays
// inside and the JSON shows an empty string; keep it that way when adding fields. RequestID stays
// empty as well.
User serializeUser(const db::User& u) {
  User s;
  s.ID = u.ID;
  s.Username = u.Username;
  s.Email = u.Email;
  s.Role = u.Role;
  s.Company = u.Company;
  s.Phone = u.Phone;
  s.Birthday = u.Birthday;
  // The role is compared without regard to case, so "Admin" and "admin" both get the admin pages.
  s.PageAccess = lower(u.Role) == "admin" ? kAdminPages : kUserPages;
  s.IsSuperAdmin = u.IsSuperAdmin;
  s.HasChangedCredentials = u.HasChangedCredentials;
  s.Token = u.Token;
  return s;
}

// "^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}$", matched without a backtracking engine.
bool IsValidEmail(std::string_view s) {
  auto isLocal = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '%' ||
           c == '+' || c == '-';
  };
  auto isDomain = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
  };
  auto isLetter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  size_t at = s.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view local = s.substr(0, at), domain = s.substr(at + 1);
  for (char c : local) {
    // std::isalnum depends on the locale and may accept bytes above 0x7F as letters; the extra
    // test keeps the match to ASCII as in the pattern.
    if (!isLocal(c) || !(static_cast<unsigned char>(c) < 0x80)) return false;
  }
  for (char c : domain) {
    if (!isDomain(c) || !(static_cast<unsigned char>(c) < 0x80)) return false;
  }
  size_t dot = domain.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view tld = domain.substr(dot + 1);
  if (tld.size() < 2) return false;
  for (char c : tld) {
    if (!isLetter(c)) return false;
  }
  return true;
}

// "^(?:\+[0-9][0-9])?[0-9]{8,10}$".
bool IsValidPhone(std::string_view s) {
  auto digits = [](std::string_view t) {
    for (char c : t) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    // After the plus come two prefix digits and 8 to 10 more, so 10 to 12 in all: "+3012345678"
    // leaves ten digits and passes. Without a plus the range is 8 to 10.
    if (s.size() < 10 || s.size() > 12) return false;
    return digits(s);
  }
  // An empty string fails here, so callers test for it first, because the phone is optional.
  return s.size() >= 8 && s.size() <= 10 && digits(s);
}

userCtrl NewUserCtrl(const uxlog::RequestCtrl& rc) { return userCtrl(rc); }

// --- create --------------------------------------------------------------------------------

Result<User> userCtrl::Create(const User& body, bool hasChangedCredentials) {
  // All checks run and their errors are collected, so the client sees every wrong field in one
  // answer. Nothing is stored unless the list stays empty.
  std::vector<FieldError> f;
  if (!IsValidEmail(body.Email))
    f.push_back({10105102, "Invalid email field provided.", "email", ""});
  if (body.Password.size() < 6)
    f.push_back({10105103, "Password is not valid as it requires at least 6 characters.", "password", ""});
  if (body.Password.size() > kMaxPasswordBytes)
    f.push_back({10105120, "Password is not valid as it allows at most 72 bytes.", "password", ""});
  if (body.Username.size() < 3)
    f.push_back({10105104, "Username is not valid as it requires at least 3 characters.", "username", ""});
  if (body.Company.size() < 3)
    f.push_back({10105105, "Company is not valid as it requires at least 3 characters.", "company", ""});
  // The sense is inverted: a lookup without an error means a row was found, so the email is taken.
  // The username check below works the same way.
  if (!db::GetUserByEmail(db::DBHandle, body.Email).err)
    f.push_back({10105106, "Email is already in use by another user.", "email", ""});
  if (!db::GetUserByUsername(db::DBHandle, body.Username).err)
    f.push_back({10105107, "Username is already in use by another user.", "username", ""});
  if (!body.Phone.empty() && !IsValidPhone(body.Phone))
    f.push_back({10150140, "Invalid Phone field provided.", "phone", ""});
  if (!f.empty()) {
    Error err = NewError(f, 10105108, Error("Validation errors occurred during user creation."));
    log().Error(err);
    return {{}, 422, err};
  }
  auto hash = jwt::HashPassword(body.Password, kBcryptCost);
  if (!hash.ok()) {
    Error err = NewError({{10105120, "Password is not valid as it allows at most 72 bytes.", "password", ""}},
                         10105108, Error("Validation errors occurred during user creation."));
    log().Error("Could not hash the password: ", hash.err.Text());
    return {{}, 422, err};
  }
  // Takes over chosen fields only. The body's ID, Role, PageAccess, Token and
  // HasChangedCredentials are ignored; the last comes from the parameter. Role therefore stays
  // empty until it is assigned separately, and the returned user shows the ordinary pages.
  db::User row;
  row.Username = body.Username;
  row.Email = body.Email;
  row.Company = body.Company;
  row.Phone = body.Phone;
  row.Birthday = body.Birthday;
  row.Password = hash.value;
  row.IsSuperAdmin = body.IsSuperAdmin;
  row.HasChangedCredentials = hasChangedCredentials;
  if (Error err = row.Create(db::DBHandle)) {
    // A user that was not stored is no success.
    return {{}, 500, NewError(10105121, "Could not create user.")};
  }
  // The token is signed over the ID, which exists only once the row is stored; hence one Create
  // and then an Update for the token alone.
  row.Token = perUserToken(row.ID);
  if (Error err = row.Update(db::DBHandle)) {
    return {{}, 500, NewError(10105121, "Could not create user.")};
  }
  return {serializeUser(row), 201, Error()};
}

// --- edit ----------------------------------------------------------------------------------

Result<Empty> userCtrl::Edit(const UserEdit& body, uint32_t id, const callos::Client& client) {
  auto [row, gerr] = db::GetUser(db::DBHandle, id);
  if (gerr || isQuenlor(row)) return {{}, 404, NewError(10105112, "User not found.")};
  if (row.Username.empty()) return {{}, 404, NewError(10105113, "Username field provided should not be empty.")};
  int64_t callerID = 0;
  // The caller's ID arrives as text. An ID that does not parse is refused like a foreign one, and
  // the comparison is made in 64 bits so that a large number cannot wrap round to a matching
  // 32-bit ID.
  if (!utils::ParseDecimal(client.UserID, &callerID) || callerID != static_cast<int64_t>(row.ID)) {
    return {{}, 403, NewError(10105114, "Only the same user can edit own data.")};
  }
  std::vector<FieldError> f;
  // A password change is optional and is signalled by the old password. Both empty: the stored
  // hash stays. New without old: error 10105142. Old given: it must match the hash, and the new
  // one must differ from it and have 6 to 72 bytes.
  bool oldGiven = !body.OldPassword.empty();
  bool oldConfirmed = oldGiven && confirms(row.Password, body.OldPassword);
  if (oldGiven && !oldConfirmed)
    f.push_back({10150137, "Provided existing password is not valid.", "old_password", ""});
  if (oldConfirmed && !body.NewPassword.empty() && body.NewPassword == body.OldPassword)
    f.push_back({10150138, "New Password cannot be the same as the old password.", "new_password", ""});
  if (oldGiven && body.NewPassword.size() < 6)
    f.push_back({10105110, "New password is not valid as it requires at least 6 characters.", "new_password", ""});
  if (oldGiven && body.NewPassword.size() > kMaxPasswordBytes)
    f.push_back({10105120, "New password is not valid as it allows at most 72 bytes.", "new_password", ""});
  if (!oldGiven && !body.NewPassword.empty())
    f.push_back({10105142, "Old password must not be empty.", "new_password", ""});
  if (!IsValidEmail(body.Email)) f.push_back({10150121, "Invalid email field provided.", "email", ""});
  if (!body.Phone.empty() && !IsValidPhone(body.Phone))
    f.push_back({10150141, "Invalid Phone field provided.", "phone", ""});
  if (body.Username.size() < 3)
    f.push_back({10150122, "Username is not valid as it requires at least 3 characters.", "username", ""});
  if (body.Company.size() < 3)
    f.push_back({10150123, "Company is not valid as it requires at least 3 characters.", "company", ""});
  // Looked up only when the value changes; otherwise the search would find the user's own row and
  // refuse every edit that keeps the email. The same holds for the username below.
  if (body.Email != row.Email && !db::GetUserByEmail(db::DBHandle, body.Email).err)
    f.push_back({10150124, "Newly provided email is already in use.", "email", ""});
  if (body.Username != row.Username && !db::GetUserByUsername(db::DBHandle, body.Username).err)
    f.push_back({10150125, "Newly provided username is already in use.", "username", ""});
  if (!f.empty()) return {{}, 422, NewError(f, 10105111, Error("Validation errors occurred during user update."))};

  row.Username = body.Username;
  row.Email = body.Email;
  row.Company = body.Company;
  row.Phone = body.Phone;
  row.Birthday = body.Birthday;
  // At this point the old password is known to be confirmed, since a wrong one has already put an
  // entry in f and ended the call.
  if (oldGiven) {
    auto hash = jwt::HashPassword(body.NewPassword, kBcryptCost);
    if (!hash.ok()) {
      return {{}, 422, NewError({{10105120, "New password is not valid as it allows at most 72 bytes.", "new_password", ""}},
                                10105111, Error("Validation errors occurred during user update."))};
    }
    row.Password = hash.value;
  }
  // Set on every successful edit, with or without a new password. From then on LoginTest no longer
  // restores the SSH folder for this user.
  row.HasChangedCredentials = true;
  row.Token = perUserToken(row.ID);
  if (row.Update(db::DBHandle)) return {{}, 500, NewError(10150144, "Could not update user.")};
  return {{}, 200, Error()};
}

Result<Empty> userCtrl::EditPassword(uint32_t id, const callos::Client& client,
                                     const PasswordChangeOpts& body) {
  auto [row, gerr] = db::GetUser(db::DBHandle, id);
  if (gerr || isQuenlor(row)) return {{}, 404, NewError(10150128, "The Username field is wrong.")};
  if (row.Username.empty()) return {{}, 404, NewError(10150132, "Username field provided should not be empty.")};
  // Only the user itself may go further: a stranger must not learn from the field errors
  // whether a name belongs to this ID.
  if (client.Username != row.Username) {
    return {{}, 403, NewError(10150133, "Only the same user can edit own password.")};
  }
  // These cheap checks come before confirms, so a malformed request ends without the cost of a
  // bcrypt comparison.
  std::vector<FieldError> f;
  if (body.NewPassword.size() < 6)
    f.push_back({10150134, "New Password is not valid as it requires at least 6 characters.", "password", ""});
  // Compares the two plain texts from the request. Since the old one must also match the stored
  // hash further down, a request that passes both really changes the password.
  if (body.NewPassword == body.OldPassword)
    f.push_back({10150139, "New Password should be different than the previous.", "new_password", ""});
  if (body.Username != row.Username) f.push_back({10150135, "User not found.", "Username is wrong ", ""});
  if (!f.empty()) {
    return {{}, 422, NewError(f, 10150136, Error("Validation errors occurred during password update."))};
  }
  if (!confirms(row.Password, body.OldPassword)) {
    log().Error("The old password does not confirm the stored hash of user ", row.ID);
    return {{}, 403, NewError(10150127, "The old password field is wrong.")};
  }
  auto hash = jwt::HashPassword(body.NewPassword, kBcryptCost);
  if (!hash.ok()) {
    log().Error("Could not hash the new password: ", hash.err.Text());
    return {{}, 403, NewError(10150131, "Password validation problem.")};
  }
  // Only the hash and the flag change here; unlike Edit, the token keeps its stored value.
  row.Password = hash.value;
  row.HasChangedCredentials = true;
  if (row.Update(db::DBHandle)) return {{}, 500, NewError(10150144, "Could not update user.")};
  return {{}, 200, Error()};
}

// --- read and delete -----------------------------------------------------------------------

Result<User> userCtrl::GetUser(uint32_t id) {
  auto [row, err] = db::GetUser(db::DBHandle, id);
  // A row without a username counts as not found, the same rule DeleteUser applies.
  if (err || row.Username.empty()) return {{}, 404, NewError(10105116, "User not found.")};
  return {serializeUser(row), 200, Error()};
}

Result<Empty> userCtrl::DeleteUser(uint32_t id, const callos::Client& client) {
  auto [row, err] = db::GetUser(db::DBHandle, id);
  if (err || row.Username.empty() || isQuenlor(row)) {
    Error e = NewError(10105115, "User not found.");
    log().Error(e);
    return {{}, 404, e};
  }
  // Super admins cannot be deleted at all, not even by another super admin, which keeps the
  // account that CreateQuenlorUser looks up at start.
  if (row.IsSuperAdmin) return {{}, 403, NewError(10150126, "User is not allowed to be deleted.")};
  if (client.Username == row.Username) {
    return {{}, 403, NewError(10150143, "You are not allowed to delete your own user.")};
  }
  if (!row.Role.empty()) {
    auto [role, rerr] = db::GetRoleByName(db::DBHandle, row.Role);
    // The count is lowered by one but held at zero: 3 becomes 2, and 0 stays 0 instead of going
    // below it.
    if (!rerr) writeRoleNumberUsers(role.ID, role.NumberUsers > 0 ? role.NumberUsers - 1 : 0);
  }
  if (Error derr = row.Delete(db::DBHandle)) {
    log().Error(derr);
    return {{}, 500, NewError(10105117, "Could not delete user.")};
  }
  // Started only after the delete has succeeded, so the recount begins when the row is already
  // gone.
  StartRolesRecount();
  return {{}, 204, Error()};
}

Result<std::vector<User>> userCtrl::GetUsers() {
  std::vector<User> out;
  auto [rows, err] = db::GetUsers(db::DBHandle);
  for (const auto& u : rows) {
    if (!isQuenlor(u)) out.push_back(serializeUser(u));
  }
  return {out, 200, Error()};
}

// Shared by the assign and de-assign lists. The assign flag picks the query, users without the
// role or users with it, and the error code, so that a client can tell which of the two calls
// failed.
Result<std::vector<User>> userCtrl::availableUsers(const callos::Client& client, uint32_t roleID,
                                                   bool assign) {
  auto [role, rerr] = db::GetRole(db::DBHandle, roleID);
  if (rerr || role.Name.empty()) return {{}, 404, NewError(assign ? 10107131 : 10107132, "Role not found.")};
  auto [caller, cerr] = db::GetUserByUsername(db::DBHandle, client.Username);
  if (cerr) return {{}, 404, NewError(assign ? 10107141 : 10107142, "User not found.")};
  auto [rows, lerr] = assign ? db::GetUsersByNoRole(db::DBHandle, role.Name)
                             : db::GetUsersByRole(db::DBHandle, role.Name);
  std::vector<User> out;
  for (const auto& u : rows) {
    // The caller is left out, so nobody is offered their own account for a role change.
    if (u.Username == caller.Username || isQuenlor(u)) continue;
    // Only a super admin is shown users who hold the admin role.
    if (!caller.IsSuperAdmin && u.Role == "admin") continue;
    out.push_back(serializeUser(u));
  }
  return {out, 200, Error()};
}

Result<std::vector<User>> userCtrl::GetAvailableUsersForAssign(const callos::Client& client,
                                                               uint32_t roleID) {
  return availableUsers(client, roleID, true);
}

Result<std::vector<User>> userCtrl::GetAvailableUsersForDeAssign(const callos::Client& client,
                                                                 uint32_t roleID) {
  return availableUsers(client, roleID, false);
}

// --- login ---------------------------------------------------------------------------------

base::Result<User> userCtrl::LoginTest(const std::string& username,
                                                  const std::string& password, web::Response& w,
                                                  const web::Request& r) {
  auto [row, err] = db::GetUserByUsername(db::DBHandle, username);
  if (err) return {{}, Error("Username not found")};
  if (!confirms(row.Password, password)) return {{}, Error("Credentials are wrong.")};
  User record = serializeUser(row);
  callos::Client client;
  // The cookie's client data carries the stored per-user token, while the returned record gets the
  // newly made JWT further down. The client must be filled completely before SetCookie and
  // CreateJWT read it.
  client.Token = record.Token;
  client.UserID = std::to_string(row.ID);
  client.Username = row.Username;
  client.RoleID = row.Role;
  client.RequestID = r.headers.Get("request_id");
  cookie::SetCookie(w, r, client);
  auto [token, jerr] = utils::CreateJWT(client);
  if (jerr) {
    // A failed JWT does not fail the login: the error is logged and the record keeps the per-user
    // token.
    log().Error("Failed to create JWT: ", jerr.Text(), ".");
  } else {
    record.Token = token;
  }
  // Applies until the first successful Edit or EditPassword sets the flag. Accounts made with the
  // flag already set, such as the service account, skip this step. A failed restore is only logged
  // and the login still succeeds.
  if (!row.HasChangedCredentials) {
    // Bring back what is missing from the live SSH folder; never replace a file that is there,
    // since keys written after the backup (cluster key pairs, authorized keys) live only there.
    if (volutils::RestoreMissingTo(confs::Conf.SSHBackupFolder, confs::Conf.SSHKeysFolder)) {
      log().Info("Failed to copy files from SSH folder to the main one.");
    }
  }
  return {record, Error()};
}

// --- start-up accounts ---------------------------------------------------------------------

namespace {

// Finds the role "admin", creating it (enabled) when it is missing.
base::Result<db::Role> findOrCreateAdminRole(const uxlog::RequestCtrl& rc) {
  auto [role, err] = db::GetRoleByName(db::DBHandle, "admin");
  if (!err) return {role, Error()};
  Role body;
  body.Name = "admin";
  body.Status = "enabled";
  auto created = NewRoleCtrl(rc).Create(body);
  if (created.err) return {{}, created.err};
  // Read again after creation so that both paths return the stored db::Role row, whose ID the
  // callers pass to AssignRole.
  return db::GetRoleByName(db::DBHandle, "admin");
}

}  // namespace

// Ends with a super admin in one of three ways: with no users it creates the configured one, with
// a super admin present it returns that one unchanged, and otherwise it promotes an existing user.
// Running it at each start therefore adds no second account.
base::Result<User> userCtrl::CreateDefaultUser() {
  auto [users, lerr] = db::GetUsersAscending(db::DBHandle);
  if (lerr || users.empty()) {
    auto [role, rerr] = findOrCreateAdminRole(*this);
    if (rerr) {
      log().Error("Could not find or create the role admin: ", rerr);
      return {{}, rerr};
    }
    std::string password = confs::Conf.DefaultJORVPassword;
    auto [instanceID, ierr] = utils::GetInstanceID();
    if (!ierr && !instanceID.empty()) {
      // One trailing newline is cut off, so "abc123\n" becomes "abc123". If nothing is left, the
      // configured password stays in use.
      if (instanceID.back() == '\n') instanceID.pop_back();
      if (!instanceID.empty()) password = instanceID;
    }
    User body;
    body.Username = confs::Conf.DefaultJORVUsername;
    body.Password = password;
    body.Email = confs::Conf.DefaultJORVEmail;
    body.Company = "Enterprise";
    body.IsSuperAdmin = true;
    // Goes through the normal checks, so the configured name, email and password must satisfy
    // them, or no account is made. The false leaves the credentials marked as unchanged.
    auto created = Create(body, false);
    if (created.err) {
      log().Error("Could not create the default user: ", created.err);
      return {{}, created.err};
    }
    // The new user is named as its own assigner, because there is no other account yet. A failure
    // here is logged but does not undo the account.
    auto assigned = NewRoleCtrl(*this).AssignRole(std::to_string(created.value.ID), role.ID, created.value.ID);
    if (assigned.err) {
      log().Error(assigned.err);
    } else {
      log().Info("User with ID ", created.value.ID, " created with role ID ", role.ID);
    }
    // created.value was built before the role was assigned, so the row is read again to return the
    // current role and pages; if that fails, the earlier copy serves.
    auto [fresh, ferr] = db::GetUser(db::DBHandle, created.value.ID);
    return {ferr ? created.value : serializeUser(fresh), Error()};
  }
  auto [super, serr] = db::GetSuperAdminUser(db::DBHandle);
  if (!serr) return {serializeUser(super), Error()};
  // The list is not empty here, since the empty case returned above. The first user is the
  // fallback; one with the configured default name takes precedence.
  db::User chosen = users.front();
  for (const auto& u : users) {
    if (u.Username == confs::Conf.DefaultJORVUsername) {
      chosen = u;
      break;
    }
  }
  chosen.IsSuperAdmin = true;
  if (Error uerr = chosen.Update(db::DBHandle)) {
    log().Error(uerr);
    return {{}, uerr};
  }
  return {serializeUser(chosen), Error()};
}

base::Result<User> userCtrl::CreateQuenlorUser() {
  auto [super, serr] = db::GetSuperAdminUser(db::DBHandle);
  // The super admin's ID is needed below as the assigner of the role, so without one nothing is
  // created. This is why CreateDefaultUser must run first.
  if (serr) {
    log().Error(serr);
    return {{}, serr};
  }
  auto [existing, eerr] = db::GetUserByUsername(db::DBHandle, confs::Conf.QuenlorUsername);
  if (!eerr) return {serializeUser(existing), Error()};
  User body;
  body.Username = confs::Conf.QuenlorUsername;
  body.Password = confs::Conf.QuenlorUserPassword;
  body.Email = confs::Conf.QuenlorUserEmail;
  body.Company = "Enterprise";
  // The true marks the credentials as already changed, so a login with this account does not
  // trigger the SSH folder restore.
  auto created = Create(body, true);
  if (created.err) {
    log().Error("Could not create the controller service account: ", created.err);
    return {{}, created.err};
  }
  auto [role, rerr] = findOrCreateAdminRole(*this);
  if (rerr) {
    log().Error(rerr);
    return {{}, rerr};
  }
  auto assigned = NewRoleCtrl(*this).AssignRole(std::to_string(super.ID), role.ID, created.value.ID);
  if (assigned.err) {
    log().Error(assigned.err);
    return {{}, assigned.err};
  }
  log().Info("User with ID ", created.value.ID, " created with role ID ", role.ID);
  return {created.value, Error()};
}

namespace {

// Written by the thread that runs the exit and read by the start-up thread, hence atomic.
std::atomic<bool> startupStopping{false};

// Owns the start-up thread; destroyed at exit before the globals it uses.
struct StartupRunner {
  std::thread t;
  // The flag must be set before the join. In the other order, the exit would wait for as long as
  // the database stays unreachable. A std::thread destroyed while still joinable would end the
  // process through std::terminate.
  ~StartupRunner() {
    startupStopping.store(true);
    if (t.joinable()) t.join();
  }
};

}  // namespace

void CreateStartupAccounts() {
  uxlog::RequestLog rc("orvella-scheduler", "");
  // A database that is down at start delays the accounts until it answers, instead of leaving
  // the server without any account until the next start.
  for (int waited = 0; db::DBHandle.Ping(); ++waited) {
    if (startupStopping.load()) return;
    if (waited % 60 == 0) rc.Error("The database is not reachable; the start-up accounts wait for it.");
    // The second is slept in ten slices of 100 ms, so a stop request is noticed within about one
    // slice.
    for (int i = 0; i < 10 && !startupStopping.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (startupStopping.load()) return;
  userCtrl ctrl = NewUserCtrl(rc);
  ctrl.CreateDefaultUser();
  // Checked between the two steps, so a stop does not begin the second account; a step already
  // running is finished first.
  if (startupStopping.load()) return;
  ctrl.CreateQuenlorUser();
}

void StartStartupAccounts() {
  // A function-local static is built on the first call, and so is destroyed before statics
  // completed earlier, which the thread may still use.
  static StartupRunner runner;
  // A thread that has finished but was not joined is still joinable, so later calls do not start
  // the work again.
  if (!runner.t.joinable()) runner.t = std::thread(CreateStartupAccounts);
}

}  // namespace models
