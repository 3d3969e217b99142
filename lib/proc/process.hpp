// Running a program as a process of its own, from an argument vector (no shell in between).
//
// Every child starts with an empty signal mask and every signal at its default disposition:
// the servers block their stop signals and ignore SIGPIPE, and neither may cross exec, or the
// child could not be ended by kill, timeout or a terminal. Descriptors other than the three
// standard streams are not passed on.
#pragma once

#include <sys/types.h>

#include <stop_token>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace proc {

struct Options {
  // When >= 0, standard output goes to this descriptor as it comes, and the result's output
  // holds standard error only.
  int stdout_fd = -1;
  // Without stdout_fd: whether standard error joins standard output in the result's output
  // (otherwise it is discarded).
  bool merge_stderr = true;
  // Seconds after which the process is killed (0: no limit).
  int timeout_seconds = 0;
  // A stop request kills the process.
  std::stop_token stop;
};

struct Result {
  int exit_status = -1;  // the exit status; -1 when it did not start or was killed
  std::string output;
  base::Error err;       // present unless the program ran and exited with 0
};

// Runs argv[0] (looked up on PATH when it holds no "/") with the rest as its arguments, with
// standard input on /dev/null, and waits for it.
Result Run(const std::vector<std::string>& argv, const Options& opts = {});

// Starts argv[0] with its standard streams on /dev/null; the caller reaps it with Reap.
base::Result<pid_t> Spawn(const std::vector<std::string>& argv);
// Waits for the process to end; its exit status (or 128 + the signal that ended it).
int Reap(pid_t pid);

// Spawn, with a thread of its own that reaps the process when it ends: for a program whose end
// no one waits for. An error when it could not be started.
base::Error Start(const std::vector<std::string>& argv);

}  // namespace proc
