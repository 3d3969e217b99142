/*
 * Starts programs from an argument vector with posix_spawn and collects how they end. Run and
 * Spawn each describe the child's standard streams and hand them to one helper, which adds the
 * closing of other descriptors, the signal defaults and the search on PATH. Run then reads a pipe
 * until the output ends or the time is up, while a stop request may kill the child meanwhile, and
 * reaps it before returning. Spawn leaves the reaping to its caller, and Start hands it to a
 * thread of its own.
 */
#include "proc/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "base/fd.hpp"

extern char** environ;

namespace proc {

namespace {

using Fd = base::Fd;

// The spawn attributes every child gets: no blocked signal, every disposition the default.
struct Attrs {
  posix_spawnattr_t a;
  Attrs() {
    posix_spawnattr_init(&a);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&a, &none);
    posix_spawnattr_setsigdefault(&a, &all);
    // The flags make the spawn apply the two sets above; without them both are ignored.
    posix_spawnattr_setflags(&a, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~Attrs() { posix_spawnattr_destroy(&a); }
};

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

base::Error spawn(pid_t& pid, const std::vector<std::string>& argv, FileActions& fa) {
  // After the standard streams are in place, nothing else of this process reaches the program:
  // a script that restarts the service must not keep its listening socket open.
  posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
  args.push_back(nullptr);
  Attrs attrs;
  // posix_spawnp returns the error number itself, so rc and not errno names the cause.
  int rc = posix_spawnp(&pid, args[0], &fa.fa, &attrs.a, args.data(), environ);
  if (rc != 0) return base::Error("exec: \"" + argv[0] + "\": " + std::strerror(rc));
  return {};
}

}  // namespace

Result Run(const std::vector<std::string>& argv, const Options& opts) {
  Result res;
  if (argv.empty()) {
    res.err = base::Error("exec: no command");
    return res;
  }
  int p[2];
  // Close-on-exec keeps both ends out of programs that other threads start meanwhile; a stray copy
  // of the write end would hold back the end of the output.
  if (::pipe2(p, O_CLOEXEC) != 0) {
    res.err = base::Error(std::string("pipe: ") + std::strerror(errno));
    return res;
  }
  Fd rd(p[0]), wr(p[1]);
  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  if (opts.stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa.fa, opts.stdout_fd, 1);
    posix_spawn_file_actions_adddup2(&fa.fa, wr.fd, 2);
  } else {
    posix_spawn_file_actions_adddup2(&fa.fa, wr.fd, 1);
    if (opts.merge_stderr) {
      posix_spawn_file_actions_adddup2(&fa.fa, wr.fd, 2);
    } else {
      posix_spawn_file_actions_addopen(&fa.fa, 2, "/dev/null", O_WRONLY, 0);
    }
  }
  pid_t pid = -1;
  base::Error started = spawn(pid, argv, fa);
  // The parent's write end has to go, or read would never report the end while this process itself
  // counts as a writer.
  wr.reset();
  if (started) {
    res.err = started;
    return res;
  }
  bool killed = false, stopped = false;
  {
    // Killed from the stopping thread; the callback is gone before the child is reaped, so the
    // process ID cannot belong to another process by then.
    std::optional<std::stop_callback<std::function<void()>>> onStop;
    // If the stop was requested already, emplace runs the callback at once.
    if (opts.stop.stop_possible()) onStop.emplace(opts.stop, std::function<void()>([pid] { ::kill(pid, SIGKILL); }));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeout_seconds);
    char buf[8192];
    for (;;) {
      int wait_ms = -1;
      if (opts.timeout_seconds > 0) {
        // Cut to whole milliseconds, so with 0.4 ms left the count is 0 and the child is killed.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          ::kill(pid, SIGKILL);
          killed = true;
          break;
        }
        wait_ms = static_cast<int>(left.count());
      }
      pollfd pf{rd.fd, POLLIN, 0};
      int n = ::poll(&pf, 1, wait_ms);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) continue;
      ssize_t got = ::read(rd.fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      res.output.append(buf, static_cast<size_t>(got));
    }
    // A stop that came after the output ended still ends the process, which may hold on.
    stopped = opts.stop.stop_requested();
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) {
    res.err = base::Error("signal: killed (after " + std::to_string(opts.timeout_seconds) + " s)");
  } else if (stopped && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
    // A stop request alone does not count: a child that exited by itself before the kill keeps its
    // real exit status.
    res.err = base::Error("signal: killed (stopped)");
  } else if (WIFEXITED(status)) {
    res.exit_status = WEXITSTATUS(status);
    if (res.exit_status != 0) res.err = base::Error("exit status " + std::to_string(res.exit_status));
  } else if (WIFSIGNALED(status)) {
    res.err = base::Error(std::string("signal: ") + ::strsignal(WTERMSIG(status)));
  }
  return res;
}

base::Result<pid_t> Spawn(const std::vector<std::string>& argv) {
  if (argv.empty()) return {-1, base::Error("exec: no command")};
  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa.fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa.fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (base::Error e = spawn(pid, argv, fa)) return {-1, e};
  return {pid, {}};
}

int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    // Any other error, such as no child with this ID, ends the wait with -1.
    if (errno != EINTR) return -1;
  }
  // A child ended by SIGKILL, signal 9, gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

base::Error Start(const std::vector<std::string>& argv) {
  auto child = Spawn(argv);
  if (child.err) return child.err;
  // The child would stay a zombie after its end if no one waited for it. The ID is copied, as
  // child may be gone when the thread runs.
  std::thread([pid = child.value] { Reap(pid); }).detach();
  return {};
}

}  // namespace proc
