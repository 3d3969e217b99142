// Running a program as a process of its own from an argument vector (no shell in between), through
// the one process runner (proc/process.hpp): children start with the default signal mask.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"

namespace os {

struct RunOptions {
  // When set, standard output goes into this file (created or emptied, mode 0600) and only
  // standard error is taken as the output.
  std::string stdout_file;
  // Seconds after which the process is killed (0: no limit).
  int timeout_seconds = 0;
};

struct RunResult {
  int exit_status = -1;  // -1 when it did not start, was killed or timed out
  std::string output;    // standard output and standard error together
  base::Error err;       // present unless the program ran and exited with 0
};

// Runs argv[0] (looked up on PATH when it holds no "/") with the rest as its arguments.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& opts = {});

}  // namespace os
