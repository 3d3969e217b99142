// The sessions that logins opened, and what authentication must know of an account on every
// request.
//
// A login opens a session; its ID travels in the session cookie and in the bearer token, and a
// request is let in only while its session is open. Logout closes it, so the cookie and the token
// of that login stop working at once; deleting a user closes all of the user's sessions. The
// session and token keys are drawn at each start, so sessions live in memory only.
//
// The account behind a session is checked on every request against its stored row (the user
// still exists, under the same name, and its current role is the one used), so a deleted user or
// a changed role takes effect on the next request. Rows are read again after an account write
// of this server (AccountsChanged), and at most a second after the last read otherwise, so the
// check costs at most one query per user and second.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "sql/sql.hpp"

namespace app {

// Opens a session for the user; its ID (24 random characters).
std::string OpenSession(uint32_t userID);
// Whether the session is open and belongs to the user. Sessions older than `maxAge` are closed
// as they are met.
bool SessionOpen(const std::string& id, uint32_t userID, std::chrono::seconds maxAge);
void CloseSession(const std::string& id);
// Closes every session of the user (a deleted user).
void CloseSessionsOf(uint32_t userID);

// What a request's account is now.
struct Account {
  bool exists = false;
  std::string username;
  std::string role;  // the role's name; "" for none
};
// The user's account as stored (cached until the next account write); a failed read is an error.
base::Result<Account> CurrentAccount(sql::Handle& db, uint32_t userID);
// Every write of users or roles calls this, so the next request reads the accounts again.
void AccountsChanged();

}  // namespace app
