#include "base/crash_point.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs `passes` passes of the point "p" in a child whose environment arms `armed`; returns the
// signal that ended the child, or 0 for a normal exit.
int runChild(const char* armed, int passes) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("JORV_CRASH_POINT", armed, 1);
    base::CrashPoint("other");
    for (int i = 0; i < passes; ++i) base::CrashPoint("p");
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

TEST(CrashPoint, DiesAtTheNamedPassOnly) {
  if (!base::CrashPointsArmed()) GTEST_SKIP() << "crash points are not armed in this build";
  struct Case {
    const char* armed;
    int passes;
    int signal;
  } cases[] = {
      {"p", 1, SIGKILL},   {"p", 0, 0},        {"p@3", 2, 0},  {"p@3", 3, SIGKILL},
      {"q", 5, 0},         {"p@x", 1, 0},      {"p@0", 4, 0},  {"", 3, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runChild(c.armed, c.passes), c.signal) << c.armed << " after " << c.passes;
  }
}

}  // namespace
