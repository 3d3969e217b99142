/*
 * Thin adapters over proc::Run and proc::Start: each RunCommand form sets only the options it
 * needs, and fromRun reshapes the runner's result into a CommandResult.
 */
#include "os/process.hpp"

#include "proc/process.hpp"

namespace os {

namespace {

// Taken by value so that both strings can be moved out, not copied, however large the captured
// output is.
CommandResult fromRun(proc::Result r) { return {r.exit_status, std::move(r.output), std::move(r.err)}; }

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, bool merge_stderr, int timeout_seconds) {
  return fromRun(proc::Run(argv, {.merge_stderr = merge_stderr, .timeout_seconds = timeout_seconds}));
}

CommandResult RunCommandToFd(const std::vector<std::string>& argv, int out_fd, int timeout_seconds) {
  return fromRun(proc::Run(argv, {.stdout_fd = out_fd, .timeout_seconds = timeout_seconds}));
}

base::Error StartCommand(const std::vector<std::string>& argv) { return proc::Start(argv); }

}  // namespace os
