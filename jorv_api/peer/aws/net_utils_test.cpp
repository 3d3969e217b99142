// SSH and scp against a real sshd on a loopback port, with keys made for the test.
#include "peer/aws/net_utils.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/test_clock.hpp"
#include "confs/confs.hpp"
#include "os/process.hpp"

namespace fs = std::filesystem;

namespace {

int freePort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  int port = ntohs(a.sin_port);
  close(s);
  return port;
}

bool keygen(const fs::path& key) {
  return os::RunCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.string()}).exit_status == 0;
}

// An sshd of its own on a free loopback port that admits the current user with the test's key.
class Sshd {
 public:
  explicit Sshd(const fs::path& dir, const std::string& hostKeyName = "host") : dir_(dir) {
    port = freePort();
    hostKey = dir / hostKeyName;
    if (!fs::exists(hostKey)) keygen(hostKey);
    fs::path conf = dir / "sshd_config";
    std::ofstream(conf) << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << hostKey.string()
                        << "\nAuthorizedKeysFile " << (dir / "authorized_keys").string()
                        << "\nPidFile " << (dir / "sshd.pid").string()
                        << "\nPermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                           "KbdInteractiveAuthentication no\nUsePAM no\nStrictModes no\n"
                           "Subsystem sftp /usr/lib/openssh/sftp-server\n";
    pid_ = fork();
    if (pid_ == 0) {
      execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready once it accepts connections.
    for (int i = 0; i < 200; ++i) {
      int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(s);
      if (ok) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~Sshd() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  int port = 0;
  fs::path hostKey;

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

class NetUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists("/usr/sbin/sshd")) << "openssh-server is not installed";
    // sshd wants its privilege separation folder, which a machine without a booted sshd lacks.
    std::error_code ec;
    fs::create_directories("/run/sshd", ec);
    dir = fs::temp_directory_path() / ("jorv-ssh-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    ASSERT_TRUE(keygen(dir / "user"));
    fs::copy_file(dir / "user.pub", dir / "authorized_keys");
    conf.SSHKnownHostsFile = (dir / "known_hosts").string();
    conf.SSHConnectAttempts = 3;
    conf.SSHCommandAttempts = 3;
    conf.DefaultTimeout = 5;
    user = getenv("USER") ? getenv("USER") : "root";
    if (user.empty()) user = "root";
    clock.pause = [this](std::chrono::milliseconds d) { pauses.push_back(d.count()); };
  }
  void TearDown() override { fs::remove_all(dir); }

  peer::NetUtils net(app::Context& ctx, int port) {
    peer::NetUtils n(ctx);
    n.port = port;
    return n;
  }

  fs::path dir;
  confs::Configuration conf;
  std::string user;
  sql::DB db;
  app::TestClock clock;
  std::vector<long long> pauses;
};

TEST_F(NetUtilsTest, RunsCommandsCopiesFilesAndRecordsTheHostKey) {
  Sshd sshd(dir);
  app::Context ctx(uxlog::RequestLog("t", ""), db, conf);
  auto n = net(ctx, sshd.port);
  std::string key = (dir / "user").string();

  ASSERT_FALSE(n.WaitSSHToComeUp("127.0.0.1", user, key)) << "sshd on " << sshd.port;
  auto [out, err] = n.ExecuteRemote("127.0.0.1", user, key, "echo hello; echo oops >&2");
  EXPECT_FALSE(err);
  EXPECT_NE(out.find("hello"), std::string::npos);
  EXPECT_NE(out.find("oops"), std::string::npos);
  // A failing command gives its error and its output.
  auto failed = n.ExecuteRemote("127.0.0.1", user, key, "echo partial; exit 3");
  EXPECT_TRUE(failed.err);
  EXPECT_NE(failed.value.find("partial"), std::string::npos);
  EXPECT_TRUE(pauses.empty());

  // The host key is in the server's own file.
  std::ifstream kh(conf.SSHKnownHostsFile);
  std::string line;
  std::getline(kh, line);
  EXPECT_NE(line.find("[127.0.0.1]:" + std::to_string(sshd.port)), std::string::npos);

  fs::path src = dir / "payload.txt";
  std::ofstream(src) << "payload";
  auto sent = n.SendFile("127.0.0.1", user, src.string(), (dir / "copied.txt").string(), key);
  EXPECT_FALSE(sent.err);
  std::ifstream copied(dir / "copied.txt");
  std::string content;
  copied >> content;
  EXPECT_EQ(content, "payload");
  EXPECT_TRUE(n.SendFile("127.0.0.1", user, src.string(), (dir / "no/such/dir/x").string(), key).err);

  EXPECT_TRUE(n.HostIsAlive("127.0.0.1", "127.0.0.1", user, key) ||
              os::RunCommand({"ping", "-c", "1", "-W", "1", "127.0.0.1"}).exit_status != 0);
  EXPECT_FALSE(n.HostIsAlive("127.0.0.1", "127.0.0.1;touch " + (dir / "injected").string(), user, key));
  EXPECT_FALSE(fs::exists(dir / "injected"));
}

TEST_F(NetUtilsTest, FailuresAreBoundedAndNeverReachTheHostWithoutAKey) {
  Sshd sshd(dir);
  app::Context ctx(uxlog::RequestLog("t", ""), db, conf);
  auto n = net(ctx, sshd.port);
  std::string key = (dir / "user").string();

  // A key file that does not exist: no attempt, no pause.
  auto nokey = n.ExecuteRemote("127.0.0.1", user, (dir / "missing").string(), "true");
  EXPECT_TRUE(nokey.err);
  EXPECT_TRUE(pauses.empty());

  // Nothing listens: three attempts, 1 s apart, then the failure.
  int closed = freePort();
  auto down = net(ctx, closed);
  EXPECT_TRUE(down.WaitSSHToComeUp("127.0.0.1", user, key));
  EXPECT_TRUE(down.ExecuteRemote("127.0.0.1", user, key, "true").err);
  EXPECT_EQ(pauses, (std::vector<long long>{1000, 1000, 1000, 1000}));

  // A host whose key changed is refused like one that does not answer; after ForgetHost (its
  // address given to a new VM) it is accepted again.
  ASSERT_FALSE(n.ExecuteRemote("127.0.0.1", user, key, "true").err);
  fs::path other = dir / "other";
  {
    Sshd changed(dir, "host2");
    auto c = net(ctx, changed.port);
    // Record the first host's key for the second server's address, as a reused address would.
    std::ifstream in(conf.SSHKnownHostsFile);
    std::string rec;
    std::getline(in, rec);
    std::string entry = "[127.0.0.1]:" + std::to_string(changed.port) + rec.substr(rec.find(' '));
    std::ofstream(conf.SSHKnownHostsFile, std::ios::app) << entry << "\n";
    pauses.clear();
    EXPECT_TRUE(c.ExecuteRemote("127.0.0.1", user, key, "true").err);
    EXPECT_EQ(pauses.size(), 2u);
    c.ForgetHost("127.0.0.1");
    EXPECT_FALSE(c.ExecuteRemote("127.0.0.1", user, key, "true").err);
  }
}

}  // namespace
