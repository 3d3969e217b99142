#include "app/sessions.hpp"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "db/db.hpp"
#include "db/accounts/user.hpp"
#include "mycrypto/random.hpp"

namespace app {

namespace {

// Open sessions at most: beyond it the oldest are closed, so a flood of logins cannot grow the
// table without end.
constexpr size_t kMaxSessions = 100000;

// An account is read again after this long even without a write of this server's, so that a
// row changed behind the server's back (another tool, a restore) counts within a second.
constexpr std::chrono::seconds kAccountCacheAge{1};

struct Session {
  uint32_t user = 0;
  std::chrono::steady_clock::time_point opened;
};

struct Sessions {
  std::mutex mx;
  std::unordered_map<std::string, Session> open;
};

Sessions& sessions() {
  static Sessions* s = new Sessions();  // never destroyed: requests may end after exit begins
  return *s;
}

struct Accounts {
  std::atomic<uint64_t> generation{1};
  std::mutex mx;
  struct Cached {
    uint64_t generation = 0;
    std::chrono::steady_clock::time_point read;
    Account account;
  };
  std::unordered_map<uint32_t, Cached> cache;
};

Accounts& accounts() {
  static Accounts* a = new Accounts();
  return *a;
}

}  // namespace

std::string OpenSession(uint32_t userID) {
  auto& s = sessions();
  std::string id = mycrypto::RandSeq(24);
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(s.mx);
  if (s.open.size() >= kMaxSessions) {
    auto oldest = s.open.begin();
    for (auto it = s.open.begin(); it != s.open.end(); ++it) {
      if (it->second.opened < oldest->second.opened) oldest = it;
    }
    s.open.erase(oldest);
  }
  s.open[id] = Session{userID, now};
  return id;
}

bool SessionOpen(const std::string& id, uint32_t userID, std::chrono::seconds maxAge) {
  if (id.empty()) return false;
  auto& s = sessions();
  std::lock_guard lock(s.mx);
  auto it = s.open.find(id);
  if (it == s.open.end()) return false;
  if (std::chrono::steady_clock::now() - it->second.opened > maxAge) {
    s.open.erase(it);
    return false;
  }
  return it->second.user == userID;
}

void CloseSession(const std::string& id) {
  auto& s = sessions();
  std::lock_guard lock(s.mx);
  s.open.erase(id);
}

void CloseSessionsOf(uint32_t userID) {
  auto& s = sessions();
  std::lock_guard lock(s.mx);
  std::erase_if(s.open, [&](const auto& kv) { return kv.second.user == userID; });
}

base::Result<Account> CurrentAccount(sql::Handle& db, uint32_t userID) {
  auto& a = accounts();
  uint64_t gen = a.generation.load();
  {
    std::lock_guard lock(a.mx);
    auto it = a.cache.find(userID);
    if (it != a.cache.end() && it->second.generation == gen &&
        std::chrono::steady_clock::now() - it->second.read < kAccountCacheAge) {
      return {it->second.account, {}};
    }
  }
  // The generation is taken before the read: a write that lands during the read makes the next
  // request read again.
  auto [row, err] = db::GetUser(db, userID);
  Account acc;
  if (db::ReadFailed(err)) return {{}, err};
  if (!err) {
    acc.exists = true;
    acc.username = row.Username;
    acc.role = row.Role;
  }
  std::lock_guard lock(a.mx);
  if (a.cache.size() > 100000) a.cache.clear();
  a.cache[userID] = {gen, std::chrono::steady_clock::now(), acc};
  return {acc, {}};
}

void AccountsChanged() { accounts().generation.fetch_add(1); }

}  // namespace app
