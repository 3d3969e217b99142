// Running a command as a process of its own, without a shell: the server's forms of the one
// process runner (proc/process.hpp), whose children start with the default signal mask.
#pragma once

#include <string>
#include <vector>

#include "errors/errors.hpp"

namespace os {

struct CommandResult {
  int exit_status = -1;   // the exit status, or -1 when it did not run or was killed
  std::string output;     // standard output (and standard error when merged)
  base::Error err;              // present when the command could not run or did not exit with 0
};
// Runs argv[0] found on PATH with the arguments (no shell). Standard error joins the output when
// merge_stderr is set. timeout_seconds > 0 kills the command when it runs longer.
CommandResult RunCommand(const std::vector<std::string>& argv, bool merge_stderr = true,
                         int timeout_seconds = 0);
// The same with standard output written to out_fd as it comes (a dump too large to hold in
// memory); the result's output holds standard error.
CommandResult RunCommandToFd(const std::vector<std::string>& argv, int out_fd, int timeout_seconds = 0);
// Starts argv[0] found on PATH with the arguments (no shell, standard streams on /dev/null) and
// does not wait for it; a thread of its own reaps it when it ends. An error when it could not
// be started.
base::Error StartCommand(const std::vector<std::string>& argv);

}  // namespace os
