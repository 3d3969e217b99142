// Running a command as a process of its own, without a shell.
#pragma once

#include <string>
#include <vector>

#include "errors/errors.hpp"

namespace utils {

struct CommandResult {
  int exit_status = -1;   // the exit status, or -1 when it did not run or was killed
  std::string output;     // standard output (and standard error when merged)
  Error err;              // present when the command could not run or did not exit with 0
};
// Runs argv[0] found on PATH with the arguments (no shell). Standard error joins the output when
// merge_stderr is set. timeout_seconds > 0 kills the command when it runs longer.
CommandResult RunCommand(const std::vector<std::string>& argv, bool merge_stderr = true,
                         int timeout_seconds = 0);

}  // namespace utils
