#include "proc/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

// The process's mask and dispositions as the servers set them: stop signals blocked for their
// signal-waiting thread, SIGPIPE and SIGUSR1 ignored. Restored when the test ends.
class ServerSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    sigset_t s;
    sigemptyset(&s);
    for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGHUP}) sigaddset(&s, sig);
    pthread_sigmask(SIG_BLOCK, &s, &old_mask_);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old_pipe_);
    sigaction(SIGUSR2, &ign, &old_usr2_);
  }
  void TearDown() override {
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    sigaction(SIGPIPE, &old_pipe_, nullptr);
    sigaction(SIGUSR2, &old_usr2_, nullptr);
  }
  sigset_t old_mask_{};
  struct sigaction old_pipe_ {}, old_usr2_ {};
};

// The signals below 32 that a /proc status text ("SigBlk:\t<hex>\nSigIgn:\t<hex>\n") shows
// blocked or ignored. The C library's own signals (32 and 33) cannot be changed and may come
// ignored from whatever started the test.
std::string blockedOrIgnored(const std::string& status) {
  std::string out;
  for (const char* field : {"SigBlk:\t", "SigIgn:\t"}) {
    size_t at = status.find(field);
    if (at == std::string::npos) return "unreadable: " + status;
    uint64_t bits = std::stoull(status.substr(at + 8, 16), nullptr, 16) & 0xffffffffu;
    for (int sig = 1; sig < 32; ++sig) {
      if (bits & (1ull << (sig - 1))) out += std::string(field, 6) + " " + std::to_string(sig) + ";";
    }
  }
  return out;
}

TEST_F(ServerSignals, ChildrenStartWithNothingBlockedOrIgnored) {
  // Both ways of starting a child: waited for, and started and left.
  proc::Result r = proc::Run({"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"});
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(blockedOrIgnored(r.output), "");

  char tmpl[] = "/tmp/proc_test.XXXXXX";
  ASSERT_TRUE(::mkdtemp(tmpl));
  const std::filesystem::path dir = tmpl;
  const std::string out = dir / "status";
  ASSERT_FALSE(proc::Start({"sh", "-c", "grep -E '^Sig(Blk|Ign):' /proc/self/status > " + out + ".part && mv " + out +
                                            ".part " + out}));
  for (int i = 0; i < 500 && !std::filesystem::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::ifstream in(out);
  EXPECT_EQ(blockedOrIgnored(std::string(std::istreambuf_iterator<char>(in), {})), "");
  std::filesystem::remove_all(dir);
}

TEST_F(ServerSignals, KillAndTimeoutEndTheChild) {
  // The signals a server blocks still end what it runs: the child's own kill, and timeout(1)'s.
  struct Case {
    std::vector<std::string> argv;
    std::string err;
  } cases[] = {
      {{"sh", "-c", "kill -TERM $$; sleep 30"}, "signal: Terminated"},
      {{"sh", "-c", "kill -INT $$; sleep 30"}, "signal: Interrupt"},
      {{"sh", "-c", "kill -USR1 $$; sleep 30"}, "signal: User defined signal 1"},
      {{"timeout", "0.2", "sleep", "30"}, "exit status 124"},
  };
  for (const auto& c : cases) {
    auto t0 = std::chrono::steady_clock::now();
    proc::Result r = proc::Run(c.argv, {.timeout_seconds = 20});
    EXPECT_EQ(r.err.Text(), c.err) << c.argv.back();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << c.argv[2];
  }
}

TEST(Run, ArgvOutputsTimeOutAndStop) {
  proc::Result r = proc::Run({"printf", "%s", "a b; echo injected"});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.output, "a b; echo injected");
  r = proc::Run({"sh", "-c", "printf out; printf err >&2; exit 3"}, {.merge_stderr = false});
  EXPECT_EQ(r.exit_status, 3);
  EXPECT_EQ(r.err.Text(), "exit status 3");
  EXPECT_EQ(r.output, "out");
  EXPECT_TRUE(proc::Run({"/no/such/program"}).err);
  EXPECT_TRUE(proc::Run({}).err);
  EXPECT_TRUE(proc::Start({"/no/such/program"}));
  auto child = proc::Spawn({"sh", "-c", "exit 7"});
  ASSERT_FALSE(child.err);
  EXPECT_EQ(proc::Reap(child.value), 7);

  r = proc::Run({"sleep", "30"}, {.timeout_seconds = 1});
  EXPECT_EQ(r.err.Text(), "signal: killed (after 1 s)");

  // A stop request ends a child that holds its output open.
  std::stop_source stop;
  std::thread asker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  auto t0 = std::chrono::steady_clock::now();
  r = proc::Run({"sleep", "30"}, {.stop = stop.get_token()});
  asker.join();
  EXPECT_EQ(r.err.Text(), "signal: killed (stopped)");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));

  // Standard output to a descriptor; no other descriptor of this process reaches the child.
  char path[] = "/tmp/proc_test_out.XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  int null = ::open("/dev/null", O_RDONLY);
  int extra = ::dup2(null, 57);  // not close-on-exec, and above what ls opens itself
  ::close(null);
  r = proc::Run({"sh", "-c", "printf dump; ls /proc/self/fd >&2"}, {.stdout_fd = fd});
  ::close(extra);
  ::close(fd);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.output.find(std::to_string(extra) + "\n"), std::string::npos) << r.output;
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "dump");
  ::unlink(path);
}

}  // namespace
