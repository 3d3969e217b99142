/*
 * Builds argument lists for the system's ssh, scp and ssh-keygen and runs them without a local
 * shell. Commands and copies share one set of options, and exit status 255 separates a connection
 * that failed from a remote command that failed. The known-hosts file is shared by all calls:
 * connections add keys to it, and ForgetHost removes them.
 */
#include "peer/aws/net_utils.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>

#include "os/process.hpp"

namespace peer {

namespace {

// ssh's own exit status for a failure of ssh itself (connection, authentication, host key).
constexpr int kSSHFailed = 255;

// `ssh-keygen -R` rewrites the file: one writer at a time in this process.
std::mutex knownHostsMu;

// Admits letters, digits and . - : _ only, which leaves out spaces and shell characters. A leading
// '-' is refused because ssh or ping would take the text for an option.
bool usableHostText(const std::string& h) {
  return !h.empty() && h.front() != '-' && std::all_of(h.begin(), h.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '_';
  });
}

}  // namespace

NetUtils::NetUtils(app::Context& ctx) : ctx_(ctx) {}

std::vector<std::string> NetUtils::options(const std::string& keyPath, bool scp) const {
  const std::string& known = ctx_.Conf().SSHKnownHostsFile;
  std::error_code ec;
  // An error is ignored here, for instance when the path has no parent folder; the command still
  // runs and reports its own failure.
  std::filesystem::create_directories(std::filesystem::path(known).parent_path(), ec);
  // BatchMode makes ssh fail where it would otherwise wait for someone to type. With /dev/null as
  // the configuration, no user or system settings apply. A silent connection is dropped after
  // about 15 × 4 = 60 seconds. The port flag is -P for scp but -p for ssh.
  std::vector<std::string> a = {
      scp ? "scp" : "ssh",
      "-o", "BatchMode=yes",
      "-o", "IdentitiesOnly=yes",
      "-o", "PasswordAuthentication=no",
      "-o", "KbdInteractiveAuthentication=no",
      "-o", "StrictHostKeyChecking=accept-new",
      "-o", "UserKnownHostsFile=" + known,
      "-o", "GlobalKnownHostsFile=/dev/null",
      "-o", "ConnectTimeout=" + std::to_string(std::max<int64_t>(1, ctx_.Conf().DefaultTimeout)),
      "-o", "ServerAliveInterval=15",
      "-o", "ServerAliveCountMax=4",
      "-F", "/dev/null",
      "-i", keyPath,
      scp ? "-P" : "-p", std::to_string(port),
  };
  return a;
}

base::Result<std::string> NetUtils::ExecuteRemote(const std::string& host, const std::string& user,
                                                  const std::string& keyPath, const std::string& command) {
  if (::access(keyPath.c_str(), R_OK) != 0) {
    base::Error err("the key file " + keyPath + " cannot be read");
    ctx_.Log().Error(err);
    return {{}, err};
  }
  if (!usableHostText(host) || user.empty() || user.front() == '-') {
    return {{}, base::Error("invalid host or user name")};
  }
  // A setting of zero or less still gives one attempt.
  const int64_t attempts = std::max<int64_t>(1, ctx_.Conf().SSHConnectAttempts);
  os::CommandResult res;
  for (int64_t i = 0; i < attempts; ++i) {
    auto argv = options(keyPath, false);
    argv.insert(argv.end(), {"-l", user, "--", host, command});
    res = os::RunCommand(argv, true);
    // Any other status means ssh got through and the command ran, so it is not run a second time.
    if (res.exit_status != kSSHFailed) break;
    ctx_.Log().Error("Failed to connect to ", host, ": ", res.output);
    // No pause follows the last attempt: three attempts make two pauses.
    if (i + 1 < attempts) ctx_.Clock().Pause(std::chrono::seconds(1));
  }
  if (res.exit_status == 0) return {res.output, {}};
  return {res.output, res.err ? res.err : base::Error("ssh failed")};
}

bool NetUtils::HostIsAlive(const std::string& host, const std::string& target, const std::string& user,
                           const std::string& keyPath) {
  // The target goes into a remote command line: only an address or a host name may stand there.
  if (!usableHostText(target)) return false;
  // False also covers a failed login on the host that sends the pings.
  return !ExecuteRemote(host, user, keyPath, "ping -c 3 -W 1 " + target).err;
}

base::Error NetUtils::WaitSSHToComeUp(const std::string& host, const std::string& user, const std::string& keyPath) {
  if (::access(keyPath.c_str(), R_OK) != 0) {
    base::Error err("the key file " + keyPath + " cannot be read");
    ctx_.Log().Error(err);
    return err;
  }
  if (!usableHostText(host) || user.empty() || user.front() == '-') return base::Error("invalid host or user name");
  int64_t connects = std::max<int64_t>(1, connectAttempts.value_or(ctx_.Conf().SSHConnectAttempts));
  int64_t commands = std::max<int64_t>(1, commandAttempts.value_or(ctx_.Conf().SSHCommandAttempts));
  os::CommandResult res;
  // Each kind of failure uses up its own budget, and neither is refilled. The loop ends when
  // either reaches zero, so with 3 and 3 there are at most 5 runs.
  while (connects > 0 && commands > 0) {
    auto argv = options(keyPath, false);
    argv.insert(argv.end(), {"-l", user, "--", host, "ls"});
    res = os::RunCommand(argv, true);
    if (res.exit_status == 0) return {};
    if (res.exit_status == kSSHFailed) {
      ctx_.Log().Error("Failed to connect to ", host, ": ", res.output);
      if (--connects > 0) ctx_.Clock().Pause(std::chrono::seconds(1));
    } else {
      if (--commands > 0) ctx_.Clock().Pause(std::chrono::seconds(2));
    }
  }
  return base::Error("ssh to " + host + " did not come up: " + res.output);
}

base::Result<std::string> NetUtils::SendFile(const std::string& host, const std::string& user, const std::string& src,
                                             const std::string& dst, const std::string& keyPath) {
  if (!usableHostText(host) || user.empty() || user.front() == '-') return {{}, base::Error("invalid host or user name")};
  auto argv = options(keyPath, true);
  // The "--" ends the options, so a source path starting with '-' is still read as a file. A copy
  // is tried once.
  argv.insert(argv.end(), {"--", src, user + "@" + host + ":" + dst});
  os::CommandResult res = os::RunCommand(argv, true);
  if (res.exit_status != 0) {
    base::Error err = res.err ? res.err : base::Error("scp failed");
    ctx_.Log().Error(err, ": ", res.output);
    return {{}, err};
  }
  return {res.output, {}};
}

void NetUtils::ForgetHost(const std::string& host) {
  if (!usableHostText(host)) return;
  const std::string& known = ctx_.Conf().SSHKnownHostsFile;
  std::lock_guard<std::mutex> g(knownHostsMu);
  if (::access(known.c_str(), F_OK) != 0) return;
  // OpenSSH records a host on a port other than 22 as "[host]:port", so both spellings are
  // removed. A name without an entry does no harm, as the result is ignored.
  for (const std::string& name : {host, "[" + host + "]:" + std::to_string(port)}) {
    (void)os::RunCommand({"ssh-keygen", "-R", name, "-f", known}, true);
  }
  // ssh-keygen keeps the previous file as ".old"; it is removed while the lock is still held.
  std::error_code ec;
  std::filesystem::remove(known + ".old", ec);
}

}  // namespace peer
