/*
 * Checks opening, lookup and closing of sessions through the calls of app/sessions.hpp. The table
 * behind them belongs to the whole process, so the two tests keep apart by using different user
 * IDs.
 */
#include "app/sessions.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(Sessions, OpenUntilClosedAndOnlyForTheirUser) {
  std::string a = app::OpenSession(7);
  std::string b = app::OpenSession(7);
  std::string c = app::OpenSession(8);
  EXPECT_EQ(a.size(), 24u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(app::SessionOpen(a, 7, 1h));
  EXPECT_FALSE(app::SessionOpen(a, 8, 1h)) << "a session names its user";
  EXPECT_FALSE(app::SessionOpen("", 7, 1h));
  EXPECT_FALSE(app::SessionOpen("no-such-session", 7, 1h));

  app::CloseSession(a);
  EXPECT_FALSE(app::SessionOpen(a, 7, 1h));
  EXPECT_TRUE(app::SessionOpen(b, 7, 1h)) << "closing one login leaves the others";

  app::CloseSessionsOf(7);
  EXPECT_FALSE(app::SessionOpen(b, 7, 1h));
  EXPECT_TRUE(app::SessionOpen(c, 8, 1h));
}

TEST(Sessions, AnOldSessionIsClosedWhenMet) {
  std::string s = app::OpenSession(9);
  std::this_thread::sleep_for(1100ms);
  EXPECT_FALSE(app::SessionOpen(s, 9, 1s));
  // At 1.1 s the session would pass a limit of 1 h, so false here shows that the call above erased
  // it.
  EXPECT_FALSE(app::SessionOpen(s, 9, 1h)) << "it stays closed";
}

}  // namespace
