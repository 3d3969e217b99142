/*
 * Runs a program to its end and gathers what it prints. Run spawns it with its output on a pipe,
 * reads until the pipe closes or the deadline passes, then reaps it and turns its status into the
 * result. A file may take standard output instead, which leaves only standard error in the
 * result's text.
 */
#include "utils/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace utils {

namespace {

// Owns one descriptor, so every early return closes it; reset may be called again because it
// leaves -1 behind.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const RunOptions& opts) {
  RunResult res;
  if (argv.empty()) {
    res.err = base::Error("no program to run");
    return res;
  }
  int p[2];
  // Close-on-exec keeps both ends out of programs that other threads start meanwhile; the copies
  // made by dup2 below do not carry the flag.
  if (::pipe2(p, O_CLOEXEC) != 0) {
    res.err = base::Error(std::string("pipe: ") + std::strerror(errno));
    return res;
  }
  Fd rd{p[0]}, wr{p[1]};
  Fd out;
  if (!opts.stdout_file.empty()) {
    out.fd = ::open(opts.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out.fd < 0) {
      res.err = base::Error("open " + opts.stdout_file + ": " + std::strerror(errno));
      return res;
    }
  }
  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa.fa, out.fd >= 0 ? out.fd : wr.fd, 1);
  posix_spawn_file_actions_adddup2(&fa.fa, wr.fd, 2);
  // Nothing else of this process reaches the program: a script that restarts the service must
  // not keep its listening socket open.
  posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa.fa, nullptr, args.data(), environ);
  // The parent's write end must be closed before reading: while it is open, read would never
  // report the end of the output.
  wr.reset();
  out.reset();
  // posix_spawnp returns the error number itself instead of setting errno, and on failure there is
  // no child to wait for.
  if (rc != 0) {
    res.err = base::Error("exec: \"" + argv[0] + "\": " + std::strerror(rc));
    return res;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeout_seconds);
  bool timed_out = false;
  char buf[8192];
  for (;;) {
    int wait_ms = -1;
    // A timeout of zero or less leaves wait_ms at -1, so poll waits without limit.
    if (opts.timeout_seconds > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        ::kill(pid, SIGKILL);
        break;
      }
      wait_ms = static_cast<int>(left.count());
    }
    pollfd pf{rd.fd, POLLIN, 0};
    int n = ::poll(&pf, 1, wait_ms);
    if (n < 0 && errno == EINTR) continue;
    // Poll ran out of time; the top of the loop then finds the deadline passed and kills the
    // program.
    if (n == 0) continue;
    ssize_t got = ::read(rd.fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    // Zero means that every holder of the write end has closed it, including children that
    // inherited it.
    if (got <= 0) break;
    res.output.append(buf, static_cast<size_t>(got));
  }
  int status = 0;
  // Also needed after a kill, since the child stays a zombie until it is waited for.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Tested first, so that the kill is reported as a timeout; output read before it stays in the
  // result.
  if (timed_out) {
    res.err = base::Error("signal: killed (after " + std::to_string(opts.timeout_seconds) + " s)");
  } else if (WIFEXITED(status)) {
    res.exit_status = WEXITSTATUS(status);
    if (res.exit_status != 0) res.err = base::Error("exit status " + std::to_string(res.exit_status));
  } else if (WIFSIGNALED(status)) {
    res.err = base::Error(std::string("signal: ") + ::strsignal(WTERMSIG(status)));
  }
  return res;
}

}  // namespace utils
