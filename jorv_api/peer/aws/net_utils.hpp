// SSH and scp to the VMs of a cluster the server built: the system's `ssh` and `scp` run with
// argument lists, key authentication only, the server's own known-hosts file (a new host's key
// is recorded, a changed one refused) and connection time-outs. Every wait is bounded by the
// configuration.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "base/error.hpp"

namespace peer {

struct NetUtils {
  explicit NetUtils(app::Context& ctx);

  // Runs the command line on the host; the combined output, and an error when the command
  // failed (its output comes back as well). Connection failures are retried 1 s apart.
  base::Result<std::string> ExecuteRemote(const std::string& host, const std::string& user,
                                          const std::string& keyPath, const std::string& command);
  // Whether `target` answers one of three pings sent from `host`.
  bool HostIsAlive(const std::string& host, const std::string& target, const std::string& user,
                   const std::string& keyPath);
  // Waits until the host takes a login and runs "ls" (connection retries 1 s apart, "ls"
  // retries 2 s apart).
  base::Error WaitSSHToComeUp(const std::string& host, const std::string& user, const std::string& keyPath);
  // Copies a local file to the host; scp's output, or its error (without output).
  base::Result<std::string> SendFile(const std::string& host, const std::string& user, const std::string& src,
                                     const std::string& dst, const std::string& keyPath);
  // Drops the recorded host key of an address (a released address may come back on a new VM).
  void ForgetHost(const std::string& host);

  int port = 22;
  // The bounds of WaitSSHToComeUp when the caller's are tighter than the settings'.
  std::optional<int64_t> connectAttempts, commandAttempts;

 private:
  std::vector<std::string> options(const std::string& keyPath, bool scp) const;
  app::Context& ctx_;
};

}  // namespace peer
