/*
 * Runs a program through proc::Run, opening the optional output file first so that a failure there
 * returns before anything is started.
 */
#include "os/process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "proc/process.hpp"

namespace os {

RunResult Run(const std::vector<std::string>& argv, const RunOptions& opts) {
  // -1 stands for no file; only an opened descriptor is closed below.
  int out = -1;
  if (!opts.stdout_file.empty()) {
    out = ::open(opts.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return {-1, "", base::Error("open " + opts.stdout_file + ": " + std::strerror(errno))};
  }
  proc::Result r = proc::Run(argv, {.stdout_fd = out, .timeout_seconds = opts.timeout_seconds});
  if (out >= 0) ::close(out);
  return {r.exit_status, std::move(r.output), std::move(r.err)};
}

}  // namespace os
