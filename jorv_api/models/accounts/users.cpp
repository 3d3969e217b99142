/*
 * Keeps the user accounts: checks and stores new and edited users, lists and deletes them, tests
 * logins, and makes the accounts the server needs at start. Rows come from the db layer as
 * db::User and leave as a served User, or as a UserView when rows are streamed. Create and Edit
 * share one mutex across their uniqueness checks and the writes. Failed logins are counted in one
 * process-wide throttle, which LoginDelay reads and LoginTest updates. At start, the hold on
 * logins is set first, then the start-up job makes the default user before the service account and
 * lifts the hold however it ends.
 */
#include "models/accounts/users.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "app/jobs.hpp"
#include "app/root.hpp"
#include "app/sessions.hpp"
#include "confs/confs.hpp"
#include "jwt/jwt.hpp"
#include "db/accounts/role.hpp"
#include "models/accounts/roles.hpp"
#include "app/cookie.hpp"
#include "app/client.hpp"
#include "mycrypto/random.hpp"
#include "app/hostaddr.hpp"
#include "os/volutils.hpp"

namespace models {

namespace {

using base::Error;
using errors::FieldError;
using errors::NewError;

// The cost is a base-2 logarithm, so 10 means 1024 rounds. A bcrypt hash carries its own cost, so
// a change here affects newly made hashes and old ones still compare.
constexpr int kBcryptCost = 10;
// bcrypt takes in no more than 72 bytes of a password. The limit is in bytes, not characters, so a
// password of 40 two-byte letters is 80 bytes and is refused.
constexpr size_t kMaxPasswordBytes = 72;

const std::vector<std::string> kAdminPages = {
    "Infrastructure", "Dashboard", "Clusters", "Resource Groups", "App Library",
    "Jobs",           "Backups",   "Users",    "Users Dashboard", "Settings",
    "Updates",        "Sections",  "Administration", "General",  "Health Status"};
// Compared with the administrators' list this one lacks Clusters, Users, Users Dashboard,
// Administration and Health Status.
const std::vector<std::string> kUserPages = {"Infrastructure", "Dashboard", "App Library",
                                             "Resource Groups", "Jobs",     "Backups",
                                             "Settings",        "Updates",  "Sections",
                                             "General"};

// Marks the configured service account by its user name. Listing, editing, password change and
// deletion use this to treat the account as if it did not exist.
bool isQuenlor(const db::User& u, const confs::Configuration& conf) { return u.Username == conf.QuenlorUsername; }

// The per-user token: HS256 over {"UserId": id}, keyed with the environment's token_password.
std::string perUserToken(uint32_t id) {
  // Read from the environment at each call. Without a key the result is an empty string, which
  // Create and Edit store as the user's token and carry on.
  const char* key = std::getenv("token_password");
  // A token signed with an empty key is no token: anyone could make one.
  if (!key || !*key) return {};
  // The payload holds the ID and nothing else, so for one key the token depends on the ID alone.
  auto t = jwt::SignHS256({{"UserId", id}}, key);
  return t.ok() ? t.value : std::string();
}

// The stored text columns hold 255 characters.
constexpr size_t kMaxFieldBytes = 255;

// A name, e-mail or company fits its column and holds no control character.
bool fitsText(std::string_view s) {
  // Counts bytes, so text with multi-byte letters reaches the limit with fewer than 255
  // characters.
  if (s.size() > kMaxFieldBytes) return false;
  for (char c : s) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a control
    // character in the comparison with 0x20. As unsigned it is 195 and is accepted.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

// A password of blanks only is no password.
bool blank(std::string_view s) {
  // An empty password counts as blank too, since all_of holds for an empty range.
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

// The uniqueness checks of user names and e-mails and the writes they guard are one step: two
// requests cannot both find a name free and both store it.
std::mutex accountWrites;


// A hash of a password nobody knows, made once: a login with an unknown name is checked against
// it, so that the answer takes as long as for a known name and tells nothing of which names exist.
const std::string& unknownUserHash() {
  // Hashed with the same cost as the stored passwords, because the time of a comparison follows
  // the cost inside the hash. The static is initialised once even when several logins arrive
  // together, and the first of them pays for the hashing.
  static const std::string hash = jwt::HashPassword(mycrypto::RandSeq(20), kBcryptCost).value;
  return hash;
}

// Failed logins per user name. After a few failures every further attempt on that name is
// answered later and later (doubling, and bounded), so that guessing a password is slow. The
// delay never refuses a right password, so a stranger cannot lock a user out.
class LoginThrottle {
 public:
  static constexpr int kFreeFailures = 3;
  static constexpr std::chrono::milliseconds kFirstDelay{250};
  static constexpr std::chrono::milliseconds kMaxDelay{4000};
  static constexpr std::chrono::minutes kForget{15};
  static constexpr size_t kMaxNames = 10000;

  // Tells how long an attempt on this name should wait; it does not sleep itself. An entry whose
  // last failure is more than 15 minutes old is dropped here, so the name starts afresh.
  std::chrono::milliseconds Delay(const std::string& name) {
    std::lock_guard lock(mx_);
    auto it = failures_.find(name);
    if (it == failures_.end()) return {};
    if (std::chrono::steady_clock::now() - it->second.last > kForget) {
      failures_.erase(it);
      return {};
    }
    // The third failure is the first that costs time: a count of 2 gives -1 and no delay, 3 gives
    // 250 ms, 4 gives 500 ms, 5 gives 1000 ms, 6 gives 2000 ms, and from 7 on it stays at 4000 ms.
    int over = it->second.count - kFreeFailures;
    if (over < 0) return {};
    // The exponent is capped at 5 so that a long run of failures cannot overflow the shift. At 5
    // the product is 8000 ms, already above kMaxDelay, so the cap does not change the result.
    auto d = kFirstDelay * (1LL << std::min(over, 5));
    return std::min<std::chrono::milliseconds>(d, kMaxDelay);
  }
  void Failed(const std::string& name) {
    std::lock_guard lock(mx_);
    auto now = std::chrono::steady_clock::now();
    // Room is made only when a new name would enlarge a full map. A name already counted keeps its
    // entry and just goes up.
    if (failures_.size() >= kMaxNames && !failures_.count(name)) forgetOld(now);
    auto& f = failures_[name];
    f.count++;
    f.last = now;
  }
  // A right password wipes the count, so earlier mistypes do not slow the user's later logins.
  void Succeeded(const std::string& name) {
    std::lock_guard lock(mx_);
    failures_.erase(name);
  }

 private:
  struct Failures {
    int count = 0;
    std::chrono::steady_clock::time_point last;
  };
  void forgetOld(std::chrono::steady_clock::time_point now) {
    // Stale names go first. If that frees no place the whole map is cleared, which also resets the
    // counts of names still being tried; the map thus stays within kMaxNames entries.
    std::erase_if(failures_, [&](const auto& kv) { return now - kv.second.last > kForget; });
    // Still full: a flood of names; the oldest knowledge is dropped rather than memory grown.
    if (failures_.size() >= kMaxNames) failures_.clear();
  }

  std::mutex mx_;
  std::unordered_map<std::string, Failures> failures_;
};

// One instance for the process: the delay asked through LoginDelay must see the failures that
// LoginTest records. The object has its own lock, so callers need none.
LoginThrottle& throttle() {
  static LoginThrottle t;
  return t;
}

// Only the outcome of the comparison is passed on; an error from it is dropped.
bool confirms(const std::string& hash, const std::string& password) {
  return jwt::ComparePassword(hash, password).value;
}

}  // namespace

// --- records -------------------------------------------------------------------------------

namespace {

// The administrators' pages go to a role named "admin" in any case of its letters.
bool isAdminRole(std::string_view role) {
  std::string lower(role);
  // The cast matters because tolower is undefined for negative values other than EOF, which a
  // signed char above 0x7F would give.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return db::IsAdminRole(lower);
}

// The fields a served record takes from its row as they are, owned or viewed.
template <class Served>
void fillFromRow(Served& s, const db::User& u) {
  // The row's password hash is deliberately absent from these fields, so neither kind of served
  // record carries it. Where the served type holds views, the record is good only as long as the
  // row it was filled from.
  s.ID = u.ID;
  s.Username = u.Username;
  s.Email = u.Email;
  s.Role = u.Role;
  s.Company = u.Company;
  s.Phone = u.Phone;
  s.Birthday = u.Birthday;
  s.IsSuperAdmin = u.IsSuperAdmin;
  s.HasChangedCredentials = u.HasChangedCredentials;
  s.Token = u.Token;
}

// The served record of a row.
void fillUser(User& s, const db::User& u) {
  fillFromRow(s, u);
  s.PageAccess = isAdminRole(u.Role) ? kAdminPages : kUserPages;
}

// The page lists as JSON, written once for every listed row.
const std::string& pagesJSON(bool admin) {
  // Built at first use and kept until the program ends, so a record may refer to the text without
  // copying it. Index 0 is the users' list and 1 the administrators'; the bool argument picks
  // between them.
  static const std::array<std::string, 2> lists = [] {
    std::array<std::string, 2> texts;
    json::AppendList(texts[0], kUserPages);
    json::AppendList(texts[1], kAdminPages);
    return texts;
  }();
  return lists[admin];
}

// The served record of a row as a view of it, written over `s`. The fields that are always
// served empty are left as they are.
void viewUser(UserView& s, const db::User& u) {
  fillFromRow(s, u);
  s.PageAccess.json = pagesJSON(isAdminRole(u.Role));
}

}  // namespace

User serializeUser(const db::User& u) {
  User s;
  fillUser(s, u);
  return s;
}

// "^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}$", matched without a backtracking engine.
bool IsValidEmail(std::string_view s) {
  // The extra test for bytes below 0x80 further down keeps the match to ASCII, since isalnum
  // follows the locale and may accept other bytes.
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
    if (!isLocal(c) || !(static_cast<unsigned char>(c) < 0x80)) return false;
  }
  for (char c : domain) {
    if (!isDomain(c) || !(static_cast<unsigned char>(c) < 0x80)) return false;
  }
  // The ending contains letters only, so the dot before it must be the last one: mail.example.com
  // splits into mail.example and com. A dot at position 0 leaves nothing in front of it, and an
  // ending of one letter is too short.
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
    // With the plus removed, two digits of prefix and 8 to 10 digits of number remain, hence 10 to
    // 12. For example +3012345678 has exactly 10 and passes, while without the plus 10 digits is
    // the upper bound.
    if (s.size() < 10 || s.size() > 12) return false;
    return digits(s);
  }
  return s.size() >= 8 && s.size() <= 10 && digits(s);
}

userCtrl NewUserCtrl(app::Context& ctx) { return userCtrl(ctx); }

// --- create --------------------------------------------------------------------------------

base::Result<User> userCtrl::Create(const User& body, bool hasChangedCredentials) {
  // Held until return, through both lookups, the hashing and the commit. The mutex is not
  // recursive, so a caller that already holds it must not call Create. It guards against other
  // threads of this process.
  std::lock_guard<std::mutex> unique(accountWrites);
  // Failed field checks are collected rather than returned one by one, so the client gets them in
  // a single 422 answer.
  std::vector<FieldError> f;
  if (!IsValidEmail(body.Email) || !fitsText(body.Email))
    f.push_back({10105102, "Invalid email field provided.", "email", ""});
  if (body.Password.size() < 6 || blank(body.Password))
    f.push_back({10105103, "Password is not valid as it requires at least 6 characters.", "password", ""});
  if (body.Password.size() > kMaxPasswordBytes)
    f.push_back({10105120, "Password is not valid as it allows at most 72 bytes.", "password", ""});
  if (body.Username.size() < 3 || !fitsText(body.Username))
    f.push_back({10105104, "Username is not valid as it requires at least 3 characters.", "username", ""});
  if (body.Company.size() < 3 || !fitsText(body.Company))
    f.push_back({10105105, "Company is not valid as it requires at least 3 characters.", "company", ""});
  auto [byEmail, emailErr] = db::GetUserByEmail(db(), body.Email);
  // A lookup has three outcomes: the read failed, which ends the request with 500; no such row,
  // which is what is wanted here; or a row, which means the value is taken. Mixing up the first
  // two would let a database fault pass for a free name.
  if (db::ReadFailed(emailErr)) return {{}, emailErr.WithStatus(500)};
  if (!emailErr) f.push_back({10105106, "Email is already in use by another user.", "email", ""});
  auto [byName, nameErr] = db::GetUserByUsername(db(), body.Username);
  if (db::ReadFailed(nameErr)) return {{}, nameErr.WithStatus(500)};
  if (!nameErr) f.push_back({10105107, "Username is already in use by another user.", "username", ""});
  if (!body.Phone.empty() && !IsValidPhone(body.Phone))
    f.push_back({10150140, "Invalid Phone field provided.", "phone", ""});
  if (!f.empty()) {
    Error err = NewError(f, 10105108, Error("Validation errors occurred during user creation."));
    log().Error(err);
    return {{}, err.WithStatus(422)};
  }
  auto hash = jwt::HashPassword(body.Password, kBcryptCost);
  if (!hash.ok()) {
    Error err = NewError({{10105120, "Password is not valid as it allows at most 72 bytes.", "password", ""}},
                         10105108, Error("Validation errors occurred during user creation."));
    log().Error("Could not hash the password: ", hash.err.Text());
    return {{}, err.WithStatus(422)};
  }
  // The row has no role at this point, and a Role given in the body is not taken over. Roles are
  // assigned through roleCtrl, as the start-up accounts do after their Create.
  db::User row;
  row.Username = body.Username;
  row.Email = body.Email;
  row.Company = body.Company;
  row.Phone = body.Phone;
  row.Birthday = body.Birthday;
  row.Password = hash.value;
  row.IsSuperAdmin = body.IsSuperAdmin;
  row.HasChangedCredentials = hasChangedCredentials;
  // The row and the token that completes it are stored together or not at all.
  auto [tx, terr] = ctx_.DB().Begin();
  if (terr) {
    log().Error(terr);
    return {{}, NewError(10105121, "Could not create user.").WithStatus(500)};
  }
  if (Error err = row.Create(*tx)) {
    // A user that was not stored is no success.
    log().Error(err);
    return {{}, NewError(10105121, "Could not create user.").WithStatus(500)};
  }
  // The token contains the user's ID, which the row has only once it is inserted. That is why an
  // insert is followed by an update within the same transaction.
  row.Token = perUserToken(row.ID);
  if (Error err = row.Update(*tx)) {
    log().Error(err);
    return {{}, NewError(10105121, "Could not create user.").WithStatus(500)};
  }
  if (Error err = tx->Commit()) {
    log().Error(err);
    return {{}, NewError(10105121, "Could not create user.").WithStatus(500)};
  }
  // Announced after the commit, so no change is made known that was not stored.
  app::AccountsChanged();
  return {serializeUser(row), {}};
}

// --- edit ----------------------------------------------------------------------------------

base::Result<base::Empty> userCtrl::Edit(const UserEdit& body, uint32_t id, const app::Client& client) {
  std::lock_guard<std::mutex> unique(accountWrites);
  auto [row, gerr] = db::GetUser(db(), id);
  if (db::ReadFailed(gerr)) return {{}, gerr.WithStatus(500)};
  // The service account gets the same answer as a missing ID, so the caller cannot tell them
  // apart.
  if (gerr || isQuenlor(row, ctx_.Conf())) return {{}, (NewError(10105112, "User not found.")).WithStatus(404)};
  if (row.Username.empty()) return {{}, (NewError(10105113, "Username field provided should not be empty.")).WithStatus(404)};
  int64_t callerID = 0;
  // Parsed into 64 bits and compared there, so a large number cannot wrap into another user's ID:
  // 4294967297 would be 1 in 32 bits, but here it does not equal ID 1.
  if (!app::ParseDecimal(client.UserID, &callerID) || callerID != static_cast<int64_t>(row.ID)) {
    return {{}, (NewError(10105114, "Only the same user can edit own data.")).WithStatus(403)};
  }
  std::vector<FieldError> f;
  // A filled old password is what asks for a password change. With it, the new one must pass the
  // length checks; without it, the stored password stays, and a new password sent alone is an
  // error.
  bool oldGiven = !body.OldPassword.empty();
  bool oldConfirmed = oldGiven && confirms(row.Password, body.OldPassword);
  if (oldGiven && !oldConfirmed)
    f.push_back({10150137, "Provided existing password is not valid.", "old_password", ""});
  // Checked only after the old password is confirmed, so a wrong old password is reported as such
  // and not also as a repeated one.
  if (oldConfirmed && !body.NewPassword.empty() && body.NewPassword == body.OldPassword)
    f.push_back({10150138, "New Password cannot be the same as the old password.", "new_password", ""});
  if (oldGiven && (body.NewPassword.size() < 6 || blank(body.NewPassword)))
    f.push_back({10105110, "New password is not valid as it requires at least 6 characters.", "new_password", ""});
  if (oldGiven && body.NewPassword.size() > kMaxPasswordBytes)
    f.push_back({10105120, "New password is not valid as it allows at most 72 bytes.", "new_password", ""});
  if (!oldGiven && !body.NewPassword.empty())
    f.push_back({10105142, "Old password must not be empty.", "new_password", ""});
  if (!IsValidEmail(body.Email) || !fitsText(body.Email))
    f.push_back({10150121, "Invalid email field provided.", "email", ""});
  if (!body.Phone.empty() && !IsValidPhone(body.Phone))
    f.push_back({10150141, "Invalid Phone field provided.", "phone", ""});
  if (body.Username.size() < 3 || !fitsText(body.Username))
    f.push_back({10150122, "Username is not valid as it requires at least 3 characters.", "username", ""});
  if (body.Company.size() < 3 || !fitsText(body.Company))
    f.push_back({10150123, "Company is not valid as it requires at least 3 characters.", "company", ""});
  // Looked up only when it differs from the stored value; otherwise the search would find the
  // user's own row and report the address as taken. The user name below is handled the same way.
  if (body.Email != row.Email) {
    auto [other, oerr] = db::GetUserByEmail(db(), body.Email);
    if (db::ReadFailed(oerr)) return {{}, oerr.WithStatus(500)};
    if (!oerr) f.push_back({10150124, "Newly provided email is already in use.", "email", ""});
  }
  if (body.Username != row.Username) {
    auto [other, oerr] = db::GetUserByUsername(db(), body.Username);
    if (db::ReadFailed(oerr)) return {{}, oerr.WithStatus(500)};
    if (!oerr) f.push_back({10150125, "Newly provided username is already in use.", "username", ""});
  }
  if (!f.empty()) return {{}, (NewError(f, 10105111, Error("Validation errors occurred during user update."))).WithStatus(422)};

  row.Username = body.Username;
  row.Email = body.Email;
  row.Company = body.Company;
  row.Phone = body.Phone;
  row.Birthday = body.Birthday;
  if (oldGiven) {
    auto hash = jwt::HashPassword(body.NewPassword, kBcryptCost);
    if (!hash.ok()) {
      return {{}, (NewError({{10105120, "New password is not valid as it allows at most 72 bytes.", "new_password", ""}},
                                10105111, Error("Validation errors occurred during user update."))).WithStatus(422)};
    }
    row.Password = hash.value;
  }
  // Any successful edit sets this, even one without a new password. From then on LoginTest no
  // longer restores SSH files at this user's login.
  row.HasChangedCredentials = true;
  // Signed anew with the key now in the environment, so an edit also brings the stored token in
  // line with a changed key.
  row.Token = perUserToken(row.ID);
  if (row.Update(db())) return {{}, (NewError(10150144, "Could not update user.")).WithStatus(500)};
  app::AccountsChanged();
  return {{}, {}};
}

base::Result<base::Empty> userCtrl::EditPassword(uint32_t id, const app::Client& client,
                                     const PasswordChangeOpts& body) {
  auto [row, gerr] = db::GetUser(db(), id);
  if (db::ReadFailed(gerr)) return {{}, gerr.WithStatus(500)};
  if (gerr || isQuenlor(row, ctx_.Conf())) return {{}, (NewError(10150128, "The Username field is wrong.")).WithStatus(404)};
  if (row.Username.empty()) return {{}, (NewError(10150132, "Username field provided should not be empty.")).WithStatus(404)};
  // Only the user itself may go further: a stranger must not learn from the field errors
  // whether a name belongs to this ID.
  if (client.Username != row.Username) {
    return {{}, (NewError(10150133, "Only the same user can edit own password.")).WithStatus(403)};
  }
  std::vector<FieldError> f;
  // These checks need no hashing and come first; the slow comparison with the stored hash runs
  // only for a request that is otherwise acceptable.
  if (body.NewPassword.size() < 6 || blank(body.NewPassword))
    f.push_back({10150134, "New Password is not valid as it requires at least 6 characters.", "password", ""});
  if (body.NewPassword == body.OldPassword)
    f.push_back({10150139, "New Password should be different than the previous.", "new_password", ""});
  // The name in the body must match as well as the caller's. Past the check above, this can only
  // tell the user about their own name.
  if (body.Username != row.Username) f.push_back({10150135, "User not found.", "Username is wrong ", ""});
  if (!f.empty()) {
    return {{}, (NewError(f, 10150136, Error("Validation errors occurred during password update."))).WithStatus(422)};
  }
  if (!confirms(row.Password, body.OldPassword)) {
    log().Error("The old password does not confirm the stored hash of user ", row.ID);
    return {{}, (NewError(10150127, "The old password field is wrong.")).WithStatus(403)};
  }
  auto hash = jwt::HashPassword(body.NewPassword, kBcryptCost);
  if (!hash.ok()) {
    log().Error("Could not hash the new password: ", hash.err.Text());
    return {{}, (NewError(10150131, "Password validation problem.")).WithStatus(403)};
  }
  row.Password = hash.value;
  row.HasChangedCredentials = true;
  if (row.Update(db())) return {{}, (NewError(10150144, "Could not update user.")).WithStatus(500)};
  return {{}, {}};
}

// --- read and delete -----------------------------------------------------------------------

base::Result<User> userCtrl::GetUser(uint32_t id) {
  auto [row, err] = db::GetUser(db(), id);
  if (db::ReadFailed(err)) return {{}, err.WithStatus(500)};
  // A row without a user name counts as no user, here and in the other methods that look a user up
  // by ID.
  if (err || row.Username.empty()) return {{}, (NewError(10105116, "User not found.")).WithStatus(404)};
  return {serializeUser(row), {}};
}

base::Result<base::Empty> userCtrl::DeleteUser(uint32_t id, const app::Client& client) {
  auto [row, err] = db::GetUser(db(), id);
  if (db::ReadFailed(err)) return {{}, err.WithStatus(500)};
  if (err || row.Username.empty() || isQuenlor(row, ctx_.Conf())) {
    Error e = NewError(10105115, "User not found.");
    log().Error(e);
    return {{}, e.WithStatus(404)};
  }
  // A super administrator cannot be deleted by anyone, and the check below keeps other users from
  // removing themselves.
  if (row.IsSuperAdmin) return {{}, (NewError(10150126, "User is not allowed to be deleted.")).WithStatus(403)};
  if (client.Username == row.Username) {
    return {{}, (NewError(10150143, "You are not allowed to delete your own user.")).WithStatus(403)};
  }
  if (!row.Role.empty()) {
    auto [role, rerr] = db::GetRoleByName(db(), row.Role);
    // The count is unsigned, so it is held at 0 instead of wrapping: 3 becomes 2 and 0 stays 0.
    // This is a quick adjustment whose result is ignored; the recount started after the deletion
    // sets the count from the live users.
    if (!rerr) writeRoleNumberUsers(role.ID, role.NumberUsers > 0 ? role.NumberUsers - 1 : 0);
  }
  if (Error derr = row.Delete(db())) {
    log().Error(derr);
    return {{}, (NewError(10105117, "Could not delete user.")).WithStatus(500)};
  }
  // The deleted user's cookies and tokens stop working with the next request.
  app::CloseSessionsOf(row.ID);
  app::AccountsChanged();
  StartRolesRecount();
  return {{}, {}};
}

// The common walk behind EachUser and GetUsers, which leaves out the service account. If reading
// breaks off midway, rows already passed to the callback stay delivered and the error comes back
// at the end, so callers must check the result.
base::Result<base::Empty> userCtrl::eachStored(const std::function<void(const db::User&)>& each) {
  // Newest first, as db::GetUsers lists them, but row by row: no list of rows is made.
  const auto& conf = ctx_.Conf();
  Error err = db::ErrorStruct::ErrNotFound(
      sql::Each<db::User>(db(), "", "`created_at` DESC", {}, [&](const db::User& u) {
        if (!isQuenlor(u, conf)) each(u);
      }),
      "users");
  // A list that could not be read is a failure, not an empty list.
  if (err) return {{}, err.WithStatus(500)};
  return {};
}

base::Result<base::Empty> userCtrl::EachUser(const std::function<void(const UserView&)>& each) {
  // One record is reused for all rows to spare allocations. The next row overwrites it, so the
  // callback must finish with it, or copy what it needs, before returning.
  UserView served;
  return eachStored([&](const db::User& u) {
    viewUser(served, u);
    each(served);
  });
}

base::Result<std::vector<User>> userCtrl::GetUsers() {
  std::vector<User> out;
  auto res = eachStored([&](const db::User& u) { out.push_back(serializeUser(u)); });
  // Rows collected before a failure are discarded, so the caller gets either the full list or an
  // error.
  if (res.err) return {{}, res.err};
  return {std::move(out), {}};
}

// Both public variants end here; the flag picks the database query and the error codes that tell
// the two routes apart. The caller is read from the database, not taken from the client record,
// because the filter needs its stored IsSuperAdmin.
base::Result<std::vector<User>> userCtrl::availableUsers(const app::Client& client, uint32_t roleID,
                                                   bool assign) {
  auto [role, rerr] = db::GetRole(db(), roleID);
  if (db::ReadFailed(rerr)) return {{}, rerr.WithStatus(500)};
  if (rerr || role.Name.empty()) return {{}, (NewError(assign ? 10107131 : 10107132, "Role not found.")).WithStatus(404)};
  auto [caller, cerr] = db::GetUserByUsername(db(), client.Username);
  if (db::ReadFailed(cerr)) return {{}, cerr.WithStatus(500)};
  if (cerr) return {{}, (NewError(assign ? 10107141 : 10107142, "User not found.")).WithStatus(404)};
  auto [rows, lerr] = assign ? db::GetUsersByNoRole(db(), role.Name)
                             : db::GetUsersByRole(db(), role.Name);
  if (lerr) return {{}, lerr.WithStatus(500)};
  std::vector<User> out;
  for (const auto& u : rows) {
    // Callers are not offered themselves, and the service account stays hidden as in the other
    // lists.
    if (u.Username == caller.Username || isQuenlor(u, ctx_.Conf())) continue;
    // Holders of the admin role are shown to a super administrator only, so others are not offered
    // them for a role change.
    if (!caller.IsSuperAdmin && db::IsAdminRole(u.Role)) continue;
    out.push_back(serializeUser(u));
  }
  return {out, {}};
}

base::Result<std::vector<User>> userCtrl::GetAvailableUsersForAssign(const app::Client& client,
                                                               uint32_t roleID) {
  return availableUsers(client, roleID, true);
}

base::Result<std::vector<User>> userCtrl::GetAvailableUsersForDeAssign(const app::Client& client,
                                                                 uint32_t roleID) {
  return availableUsers(client, roleID, false);
}

// --- login ---------------------------------------------------------------------------------

std::chrono::milliseconds LoginDelay(const std::string& username) { return throttle().Delay(username); }

base::Result<Login> userCtrl::LoginTest(const std::string& username, const std::string& password) {
  auto [row, err] = db::GetUserByUsername(db(), username);
  // A database in trouble is its own error, not "wrong credentials".
  if (db::ReadFailed(err)) return {{}, err.WithStatus(500)};
  if (err) {
    // The result is ignored on purpose: the comparison is made for the time it takes. The failure
    // is then counted as for a known name, so the growing delay does not reveal which names exist
    // either.
    confirms(unknownUserHash(), password);
    throttle().Failed(username);
    return {{}, Error("Username not found")};
  }
  if (!confirms(row.Password, password)) {
    throttle().Failed(username);
    return {{}, Error("Credentials are wrong.")};
  }
  throttle().Succeeded(username);
  Login out;
  out.user = serializeUser(row);
  app::Client& client = out.client;
  // Must come before the user's token is replaced below: the client record keeps the stored
  // per-user token, while the served user gets the JWT of this session.
  client.Token = out.user.Token;
  client.UserID = std::to_string(row.ID);
  client.Username = row.Username;
  client.RoleID = row.Role;
  client.RequestID = ctx_.GetRequestID();
  out.session = app::OpenSession(row.ID);
  // A copy is handed over, so that signing leaves the client record in the result as it was
  // filled.
  app::Client bearer = client;
  // The session has to be open first, since the JWT is made for it. If signing fails the login
  // still succeeds, and the served user keeps the per-user token.
  auto [token, jerr] = app::CreateJWT(bearer, out.session);
  if (jerr) {
    log().Error("Failed to create JWT: ", jerr.Text(), ".");
  } else {
    out.user.Token = token;
  }
  // Applies until the user's first edit or password change sets the flag. A failed restore is
  // logged and does not fail the login.
  if (!row.HasChangedCredentials) {
    // Bring back what is missing from the live SSH folder; never replace a file that is there,
    // since keys written after the backup (cluster key pairs, authorized keys) live only there.
    if (os::RestoreMissingTo(ctx_.Conf().SSHBackupFolder, ctx_.Conf().SSHKeysFolder)) {
      log().Info("Failed to copy files from SSH folder to the main one.");
    }
  }
  return {std::move(out), {}};
}

// --- start-up accounts ---------------------------------------------------------------------

namespace {

// Finds the role "admin", creating it (enabled) when it is missing.
base::Result<db::Role> findOrCreateAdminRole(app::Context& ctx) {
  // Creation follows only a definite not-found. After a failed read the role may well exist, so
  // the error is returned instead.
  auto [role, err] = db::GetRoleByName(ctx.DB(), db::AdminRole());
  if (!err) return {role, Error()};
  if (db::ReadFailed(err)) return {{}, err};
  Role body;
  body.Name = db::AdminRole();
  body.Status = db::EnabledStateText(db::EnabledState::Enabled);
  auto created = NewRoleCtrl(ctx).Create(body);
  if (created.err) return {{}, created.err};
  // Create returns the served record, while callers need the stored row, so the role is read back.
  return db::GetRoleByName(ctx.DB(), db::AdminRole());
}

}  // namespace

// Makes sure there is a super administrator, and can be repeated without making a second. With no
// users it creates the default one and gives it the admin role; with users but no super
// administrator it promotes one of them.
base::Result<User> userCtrl::CreateDefaultUser() {
  auto [users, lerr] = db::GetUsersAscending(db());
  // Without the list there is no telling whether the administrator exists: making one now could
  // make a second.
  if (lerr) {
    log().Error(lerr);
    return {{}, lerr};
  }
  if (users.empty()) {
    auto [role, rerr] = findOrCreateAdminRole(ctx_);
    if (rerr) {
      log().Error("Could not find or create the role admin: ", rerr);
      return {{}, rerr};
    }
    std::string password = ctx_.Conf().DefaultJORVPassword;
    auto [instanceID, ierr] = app::GetInstanceID();
    if (!ierr && !instanceID.empty()) {
      // The ID may end with a line break, which would otherwise become part of the password: a
      // text of abc123 and a newline gives abc123. If nothing is left, the configured password
      // stays in use.
      if (instanceID.back() == '\n') instanceID.pop_back();
      if (!instanceID.empty()) password = instanceID;
    }
    User body;
    body.Username = ctx_.Conf().DefaultJORVUsername;
    body.Password = password;
    body.Email = ctx_.Conf().DefaultJORVEmail;
    body.Company = "Enterprise";
    body.IsSuperAdmin = true;
    // Passing false marks the credentials as not yet changed, which also makes LoginTest restore
    // missing SSH files at this user's logins.
    auto created = Create(body, false);
    if (created.err) {
      log().Error("Could not create the default user: ", created.err);
      return {{}, created.err};
    }
    // The new user is named as its own caller, there being no other user yet. A failed assignment
    // is logged but not returned, so the account stands without the role.
    auto assigned = NewRoleCtrl(ctx_).AssignRole(std::to_string(created.value.ID), role.ID, created.value.ID);
    if (assigned.err) {
      log().Error(assigned.err);
    } else {
      log().Info("User with ID ", created.value.ID, " created with role ID ", role.ID);
    }
    // Read again because the record from Create predates the role assignment. Should the read
    // fail, the earlier record is returned, as the user does exist.
    auto [fresh, ferr] = db::GetUser(db(), created.value.ID);
    return {ferr ? created.value : serializeUser(fresh), Error()};
  }
  auto [super, serr] = db::GetSuperAdminUser(db());
  if (!serr) return {serializeUser(super), Error()};
  if (db::ReadFailed(serr)) {
    log().Error(serr);
    return {{}, serr};
  }
  // The configured default name is preferred; if nobody has it, the first user of the ascending
  // list is promoted.
  db::User chosen = users.front();
  for (const auto& u : users) {
    if (u.Username == ctx_.Conf().DefaultJORVUsername) {
      chosen = u;
      break;
    }
  }
  chosen.IsSuperAdmin = true;
  if (Error uerr = chosen.Update(db())) {
    log().Error(uerr);
    return {{}, uerr};
  }
  return {serializeUser(chosen), Error()};
}

base::Result<User> userCtrl::CreateQuenlorUser() {
  // A super administrator must exist beforehand, as the role is assigned in that user's name
  // further down. This is why the default user is made first.
  auto [super, serr] = db::GetSuperAdminUser(db());
  if (serr) {
    log().Error(serr);
    return {{}, serr};
  }
  auto [existing, eerr] = db::GetUserByUsername(db(), ctx_.Conf().QuenlorUsername);
  if (!eerr) return {serializeUser(existing), Error()};
  if (db::ReadFailed(eerr)) {
    log().Error(eerr);
    return {{}, eerr};
  }
  User body;
  body.Username = ctx_.Conf().QuenlorUsername;
  body.Password = ctx_.Conf().QuenlorUserPassword;
  body.Email = ctx_.Conf().QuenlorUserEmail;
  body.Company = "Enterprise";
  // Passing true marks the credentials as changed, so a login of this account does not trigger the
  // SSH restore.
  auto created = Create(body, true);
  if (created.err) {
    log().Error("Could not create the controller service account: ", created.err);
    return {{}, created.err};
  }
  auto [role, rerr] = findOrCreateAdminRole(ctx_);
  if (rerr) {
    log().Error(rerr);
    return {{}, rerr};
  }
  auto assigned = NewRoleCtrl(ctx_).AssignRole(std::to_string(super.ID), role.ID, created.value.ID);
  if (assigned.err) {
    log().Error(assigned.err);
    return {{}, assigned.err};
  }
  log().Info("User with ID ", created.value.ID, " created with role ID ", role.ID);
  return {created.value, Error()};
}

namespace {
// The state shared between the start-up job and waiting logins. The flag is read and written under
// the mutex, and it starts as false, so without a hold nobody waits.
struct StartupAccountsHold {
  std::mutex mu;
  std::condition_variable cv;
  bool pending = false;
};
StartupAccountsHold& startupHold() {
  static StartupAccountsHold h;
  return h;
}
}  // namespace

void ReleaseLoginsHold() {
  StartupAccountsHold& h = startupHold();
  {
    std::lock_guard<std::mutex> lk(h.mu);
    // Cleared under the lock, so a login that has just tested the flag and is about to sleep
    // cannot miss the wake-up. All waiters are woken, since one release lets every login proceed.
    h.pending = false;
  }
  h.cv.notify_all();
}

// Must run before the start-up job is started. If the job released first, this would set the flag
// again with nobody left to clear it, and each login would wait out its full limit.
void HoldLoginsForStartupAccounts() {
  std::lock_guard<std::mutex> lk(startupHold().mu);
  startupHold().pending = true;
}

void WaitForStartupAccounts(std::chrono::milliseconds limit) {
  StartupAccountsHold& h = startupHold();
  std::unique_lock<std::mutex> lk(h.mu);
  // Returns on release or when the limit passes, without saying which, so a login is delayed at
  // most by the limit and then goes on. The predicate also covers wake-ups without a cause.
  h.cv.wait_for(lk, limit, [&h] { return !h.pending; });
}

void CreateStartupAccounts(std::stop_token stop) {
  // However the step ends (made, refused, stopped), logins are held no longer.
  struct Release {
    ~Release() { ReleaseLoginsHold(); }
  } release;
  app::Context ctx = app::Context::Job("orvella-scheduler");
  const uxlog::RequestLog& rc = ctx.Log();
  // A second's pause that ends early when the server stops.
  auto pause = [&stop] { app::RootClock().Pause(std::chrono::seconds(1), stop); };
  // A database that is down at start delays the accounts until it answers, instead of leaving
  // the server without any account until the next start.
  for (int waited = 0; ctx.DB().Ping(); ++waited) {
    if (stop.stop_requested()) return;
    // Logs at the first failure and then at every 60th try, about once a minute with the
    // one-second pause, instead of flooding the log.
    if (waited % 60 == 0) rc.Error("The database is not reachable; the start-up accounts wait for it.");
    pause();
  }
  userCtrl ctrl = NewUserCtrl(ctx);
  // The database can answer a ping and still fail the next statements (it is going away again,
  // or still starting): an account that failed for the database's sake is tried again until it
  // exists. Any other refusal would only repeat itself, and ends the attempts.
  auto untilMade = [&](const char* what, auto make) {
    for (int tried = 0; !stop.stop_requested(); ++tried) {
      base::Error err = make().err;
      if (!err) return;
      // The error text is looked at first, and the ping is made only when it does not mention the
      // database. If neither points to the database, the refusal is final and the loop ends.
      const bool dbFault = err.Text().find("DB: ") != std::string::npos || ctx.DB().Ping();
      if (!dbFault) return;
      if (tried % 60 == 0) rc.Error("The ", what, " could not be made yet; trying again.");
      pause();
    }
  };
  // The order matters: the service account needs the super administrator that the first step
  // provides. A stop during the first step also keeps the second from making any attempt.
  untilMade("default user", [&] { return ctrl.CreateDefaultUser(); });
  untilMade("controller service account", [&] { return ctrl.CreateQuenlorUser(); });
}

void StartStartupAccounts() {
  if (!app::Jobs().Start([](std::stop_token stop) { CreateStartupAccounts(stop); })) {
    uxlog::Error("Could not start the start-up accounts: the job pool is full.");
    // The job never ran, so its own release will not happen. Without this call logins would keep
    // waiting for accounts that nobody is making.
    ReleaseLoginsHold();
  }
}

}  // namespace models
