#include "os/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "os/files.hpp"

extern char** environ;

namespace utils {

namespace {

CommandResult run(const std::vector<std::string>& argv, bool merge_stderr, int timeout_seconds, int out_fd) {
  CommandResult res;
  if (argv.empty()) {
    res.err = Error("exec: no command");
    return res;
  }
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    res.err = Error(std::string("pipe: ") + std::strerror(errno));
    return res;
  }
  Fd rd(pipefd[0]);
  Fd wr(pipefd[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, wr.fd, 2);
  } else {
    posix_spawn_file_actions_adddup2(&fa, wr.fd, 1);
    if (merge_stderr) posix_spawn_file_actions_adddup2(&fa, wr.fd, 2);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(wr.release());
  if (rc != 0) {
    res.err = Error("exec: \"" + argv[0] + "\": " + std::strerror(rc));
    return res;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  bool killed = false;
  char buf[8192];
  for (;;) {
    int wait_ms = -1;
    if (timeout_seconds > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) {
        ::kill(pid, SIGKILL);
        killed = true;
        break;
      }
      wait_ms = static_cast<int>(left);
    }
    struct pollfd p = {rd.fd, POLLIN, 0};
    int pr = ::poll(&p, 1, wait_ms);
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) continue;
    ssize_t n = ::read(rd.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    res.output.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) {
    res.err = Error("signal: killed (time-out)");
  } else if (WIFEXITED(status)) {
    res.exit_status = WEXITSTATUS(status);
    if (res.exit_status != 0) res.err = Error("exit status " + std::to_string(res.exit_status));
  } else if (WIFSIGNALED(status)) {
    res.err = Error(std::string("signal: ") + strsignal(WTERMSIG(status)));
  }
  return res;
}

}  // namespace

CommandResult RunCommand(const std::vector<std::string>& argv, bool merge_stderr, int timeout_seconds) {
  return run(argv, merge_stderr, timeout_seconds, -1);
}

CommandResult RunCommandToFd(const std::vector<std::string>& argv, int out_fd, int timeout_seconds) {
  return run(argv, false, timeout_seconds, out_fd);
}

Error StartCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return Error("exec: no command");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Error("exec: \"" + argv[0] + "\": " + std::strerror(rc));
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace utils
