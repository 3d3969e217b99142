/*
 * Tests the Docker client against a Podman engine, against that engine behind a TCP or TLS
 * forwarder, and against a scripted server that sends oversized answers. Settings parsing, version
 * comparison and stream decoding are checked without any server. TCPToUnix and MisbehavingEngine
 * each run a background thread from constructor to destructor, so they must outlive the calls made
 * through them. Tests that run a container create, start, wait for and remove it in that order,
 * since each step relies on the state the one before has left.
 */
#include "docker/docker.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

// POSIX leaves this declaration to the program. posix_spawnp takes it further down, so that socat
// inherits the test's environment.
extern char** environ;

#include "docker/testing_engine.hpp"

namespace {

using namespace std::chrono_literals;

TEST(DockerSettings, FromTheFourValues) {
  struct Case {
    const char *host, *cert, *verify, *version;
    std::string socket, base, ver, err;
    bool tls = false, tlsVerify = false;
  };
  // Rows for plain connections leave the two trailing TLS flags at false, and rows that expect an
  // error leave the settings empty.
  const Case cases[] = {
      {"", "", "", "", "/var/run/docker.sock", "http://docker", ""},
      {"unix:///run/x.sock", "", "", "v1.41", "/run/x.sock", "http://docker", "1.41"},
      {"tcp://127.0.0.1:2375", "", "", "1.40", "", "http://127.0.0.1:2375", "1.40"},
      {"tcp://127.0.0.1", "", "", "", "", "http://127.0.0.1:2375", ""},
      {"tcp://127.0.0.1:9", "/c", "", "", "", "https://127.0.0.1:9", "", "", true, false},
      {"tcp://127.0.0.1", "/c", "1", "", "", "https://127.0.0.1:2376", "", "", true, true},
      {"http://127.0.0.1:2375", "", "", "", "", "", "", "Docker host http://127.0.0.1:2375 is neither unix:// nor tcp://"},
      {"unix://rel.sock", "", "", "", "", "", "", "Docker host unix://rel.sock names no absolute socket path"},
      {"tcp://a@b:1", "", "", "", "", "", "", "Docker host tcp://a@b:1 is no host:port"},
      {"", "", "", "latest", "", "", "", "Docker API version latest is not of the form 1.41"},
  };
  for (const auto& c : cases) {
    auto [s, err] = docker::ParseSettings(c.host, c.cert, c.verify, c.version);
    EXPECT_EQ(err.Text(), c.err) << c.host;
    // After an error only its text is compared; the settings carry no meaning then.
    if (err) continue;
    EXPECT_EQ(s.SocketPath, c.socket) << c.host;
    EXPECT_EQ(s.BaseURL, c.base) << c.host;
    EXPECT_EQ(s.APIVersion, c.ver) << c.host;
    EXPECT_EQ(s.TLS, c.tls) << c.host;
    EXPECT_EQ(s.TLSVerify, c.tlsVerify) << c.host;
    if (c.cert[0]) {
      EXPECT_EQ(s.KeyFile, std::string(c.cert) + "/key.pem");
    }
  }
  EXPECT_TRUE(docker::VersionLess("1.41", "1.43"));
  // Holds only for a numeric comparison: 9 is less than 41, but as text "1.9" sorts after "1.41".
  EXPECT_TRUE(docker::VersionLess("1.9", "1.41"));
  EXPECT_FALSE(docker::VersionLess("1.43", "1.43"));
  EXPECT_FALSE(docker::VersionLess("2.0", "1.43"));
}

// Passes TCP connections on a loopback port through to a unix socket, so that the tcp://
// form reaches the same engine.
class TCPToUnix {
 public:
  explicit TCPToUnix(std::string path) : path_(std::move(path)) {
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, so the kernel picks a free one, and getsockname reads
    // back which.
    bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Listening starts before the thread does, so a client may connect as soon as the constructor
    // returns; its connection waits in the queue until Loop accepts it.
    listen(lfd_, 16);
    th_ = std::thread([this] { Loop(); });
  }
  ~TCPToUnix() {
    // The flag is set before the shutdown wakes the poll, and the descriptor is closed only after
    // the join, so Loop never uses a closed or reused number.
    stop_ = true;
    shutdown(lfd_, SHUT_RDWR);
    th_.join();
    close(lfd_);
  }
  int port() const { return port_; }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{lfd_, POLLIN, 0};
      // The 100 ms limit bounds how long Loop can go without looking at stop_ again.
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept(lfd_, nullptr, nullptr);
      if (c < 0) continue;
      // Each connection gets a detached thread that may outlive this object, so it takes copies of
      // the descriptor and the path instead of using this.
      std::thread([c, path = path_] {
        int u = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (connect(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          pollfd fds[2] = {{c, POLLIN, 0}, {u, POLLIN, 0}};
          char buf[16384];
          for (bool open = true; open;) {
            // Thirty seconds without traffic in either direction end the connection, so a detached
            // thread does not wait forever on a silent peer.
            if (poll(fds, 2, 30000) <= 0) break;
            for (int i = 0; i < 2 && open; ++i) {
              if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
              ssize_t n = read(fds[i].fd, buf, sizeof buf);
              // The peer of entry i is entry 1 - i. An end of file, an error or a short write on
              // either side closes both directions.
              if (n <= 0 || write(fds[1 - i].fd, buf, n) != n) open = false;
            }
          }
        }
        close(u);
        close(c);
      }).detach();
    }
  }
  std::string path_;
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// Uses EXPECT rather than ASSERT because a fatal assertion returns without a value, which a
// function that returns a client does not allow. The client comes back with its version already
// settled, unless a check here has failed.
docker::Client MustClient(const std::string& host, const std::string& version = "") {
  auto [s, err] = docker::ParseSettings(host, "", "", version);
  EXPECT_FALSE(err) << err.Text();
  docker::Client c(s);
  auto nerr = c.Negotiate();
  EXPECT_FALSE(nerr) << nerr.Text();
  return c;
}

TEST(DockerClient, NegotiatesDownToTheDaemonAndListsImagesOverUnixAndTCP) {
  JORV_REQUIRE_PODMAN(eng);
  TCPToUnix fwd(eng.host.substr(7));
  for (std::string host : {eng.host, "tcp://127.0.0.1:" + std::to_string(fwd.port())}) {
    auto c = MustClient(host);
    // podman 4.3 speaks 1.41, older than ours: the calls use its version.
    EXPECT_EQ(c.Version(), "1.41") << host;
    auto [images, err] = c.ImageList();
    ASSERT_FALSE(err) << err.Text();
    bool found = false;
    // The image must appear under its ID and carry the expected tag as well.
    for (const auto& i : images)
      if (i.ID == eng.image_id) found = std::find(i.RepoTags.begin(), i.RepoTags.end(), eng.image) != i.RepoTags.end();
    EXPECT_TRUE(found) << host << " lacks " << eng.image_id;
  }
  // A fixed version is used as it stands, without asking.
  EXPECT_EQ(MustClient(eng.host, "1.40").Version(), "1.40");
  // No daemon at the address: the first call fails.
  auto [s, _] = docker::ParseSettings("unix://" + eng.dir + "/none.sock", "", "", "");
  auto [images, err] = docker::Client(s).ImageList();
  // The message names the socket path the user gave, not the placeholder URL that requests over a
  // socket carry.
  EXPECT_NE(err.Text().find("Cannot connect to the Docker daemon at unix://" + eng.dir + "/none.sock"), std::string::npos)
      << err.Text();
}

TEST(DockerClient, RunsAContainerToItsExitStatusAndKeepsItsOutput) {
  JORV_REQUIRE_PODMAN(eng);
  auto c = MustClient(eng.host);
  char tmpl[] = "/tmp/jorv-docker-bind-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  std::string bind = tmpl;
  // Each part of the command proves one setting: pwd shows the working folder, ls the bind mount,
  // the redirected echo the error stream, and exit 7 the status.
  auto [id, err] = c.ContainerCreate({.Image = eng.image,
                                      .Cmd = {"/bin/sh", "-c", "pwd; echo out; ls /mnt; echo err >&2; exit 7"},
                                      .WorkingDir = "/tmp",
                                      .NetworkMode = "host",
                                      .Binds = {bind + ":/mnt:ro"}});
  ASSERT_FALSE(err) << err.Text();
  // The marker is written after the container is created but before it starts, so ls finds it
  // through the mount.
  FILE* f = std::fopen((bind + "/marker").c_str(), "w");
  std::fclose(f);
  ASSERT_FALSE(c.ContainerStart(id));
  auto [w, werr] = c.ContainerWait(id, "not-running", 60s);
  ASSERT_FALSE(werr) << werr.Text();
  EXPECT_EQ(w.StatusCode, 7);
  auto [logs, lerr] = c.ContainerLogs(id);
  ASSERT_FALSE(lerr) << lerr.Text();
  // Both streams, each in its own order (the engine may keep them apart).
  EXPECT_EQ(logs.size(), std::string("/tmp\nout\nmarker\nerr\n").size()) << logs;
  EXPECT_NE(logs.find("/tmp\nout\nmarker\n"), std::string::npos) << logs;
  EXPECT_NE(logs.find("err\n"), std::string::npos) << logs;
  EXPECT_FALSE(c.ContainerRemove(id));
  // Gone: every call on it is the daemon's 404.
  auto gone = c.ContainerStart(id);
  // The daemon did answer, so the error carries its status and message rather than a connection
  // failure.
  ASSERT_TRUE(gone.As<docker::DaemonError>()) << gone.Text();
  EXPECT_EQ(gone.As<docker::DaemonError>()->HTTPStatus, 404);
  EXPECT_TRUE(gone.Text().starts_with("Error response from daemon: ")) << gone.Text();
  std::filesystem::remove_all(bind);
}

TEST(DockerClient, AWaitThatRunsOutIsATimeOutAndTheContainerCanBeKilledAndRemoved) {
  JORV_REQUIRE_PODMAN(eng);
  auto c = MustClient(eng.host);
  auto [id, err] = c.ContainerCreate({.Image = eng.image, .Cmd = {"/bin/sleep", "600"},
                                      .Labels = {{"test.owner", "kill"}, {"test.n", "1"}}});
  ASSERT_FALSE(err) << err.Text();
  // Shares the label key with the first container but not the value, so a filter that looked only
  // at keys would list it too.
  auto [other, oerr] = c.ContainerCreate({.Image = eng.image, .Cmd = {"true"}, .Labels = {{"test.owner", "other"}}});
  ASSERT_FALSE(oerr) << oerr.Text();
  ASSERT_FALSE(c.ContainerStart(id));
  // Found again by its labels, with its state; a container with other labels is not listed.
  auto [listed, lerr] = c.ContainerList({{"test.owner", "kill"}, {"test.n", "1"}});
  ASSERT_FALSE(lerr) << lerr.Text();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].ID, id);
  EXPECT_EQ(listed[0].State, "running");
  EXPECT_EQ(listed[0].Labels["test.n"], "1");
  // One label matches and the other does not. The empty list shows that labels are combined with
  // "and", and that finding nothing is no error.
  auto [none, nerr] = c.ContainerList({{"test.owner", "kill"}, {"test.n", "2"}});
  EXPECT_TRUE(none.empty() && !nerr) << nerr.Text();
  EXPECT_FALSE(c.ContainerRemove(other));
  // The container sleeps for 600 seconds, so a wait of 300 ms has to run out.
  auto [w, werr] = c.ContainerWait(id, "not-running", 300ms);
  ASSERT_TRUE(werr.As<docker::TimedOut>()) << werr.Text();
  EXPECT_FALSE(c.ContainerKill(id));
  // The wait makes sure the killed container has really stopped; the removal below is not forced
  // and needs that.
  auto [w2, werr2] = c.ContainerWait(id, "not-running", 60s);
  ASSERT_FALSE(werr2) << werr2.Text();
  EXPECT_NE(w2.StatusCode, 0);
  EXPECT_FALSE(c.ContainerRemove(id));
  std::string out;
  // Full IDs are needed here, since a shortened one would never contain id and the check would
  // pass whatever the engine still held.
  ASSERT_TRUE(eng.Podman("ps -a -q --no-trunc", &out)) << out;
  EXPECT_EQ(out.find(id), std::string::npos);
}

TEST(DockerClient, TheDaemonsRefusalsCarryItsMessage) {
  JORV_REQUIRE_PODMAN(eng);
  auto c = MustClient(eng.host);
  auto [id, err] = c.ContainerCreate({.Image = "localhost/no-such-image:none", .Cmd = {"true"}});
  // The detail type shows that the refusal came from the engine, and the text that its own
  // message, which names the image, was passed on.
  ASSERT_TRUE(err.As<docker::DaemonError>()) << err.Text();
  EXPECT_NE(err.Text().find("no-such-image"), std::string::npos) << err.Text();
}

// Lets the kernel choose a loopback port and returns its number. The socket is closed first so
// that socat can bind the same port; the number has to be known beforehand because it is part of
// socat's command line.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The engine behind TLS that demands a client certificate of the test's own authority
// (socat terminates TLS and passes the bytes to the engine's socket).
TEST(DockerClient, SpeaksTLSWithAClientCertificateAndVerifiesTheDaemon) {
  JORV_REQUIRE_PODMAN(eng);
  if (std::system("command -v socat >/dev/null 2>&1 && command -v openssl >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "socat or openssl is not installed";
  char tmpl[] = "/tmp/jorv-docker-tls-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  std::string d = tmpl;
  // Runs a command inside the temporary folder with its output discarded and returns the shell's
  // status, 0 when every step joined by && succeeded.
  auto sh = [&](const std::string& cmd) { return std::system(("cd " + d + " && " + cmd + " >/dev/null 2>&1").c_str()); };
  // An authority, the daemon's certificate for 127.0.0.1, a client certificate, and a second
  // authority that signed none of them.
  ASSERT_EQ(sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca"), 0);
  ASSERT_EQ(sh("openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1 && "
               "printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext && "
               "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile san.ext"), 0);
  // The folder "other" holds the same client key and certificate as "client" and differs only in
  // ca.pem, so a different outcome can only come from whether the daemon is trusted.
  ASSERT_EQ(sh("mkdir client other && openssl req -newkey rsa:2048 -nodes -keyout client/key.pem -out client.csr -subj /CN=client && "
               "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client/cert.pem -days 2 && "
               "cp ca.pem client/ca.pem && cp client/key.pem client/cert.pem other/ && "
               "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other/ca.pem -days 2 -subj /CN=other-ca"), 0);
  int port = FreePort();
  // verify=1 makes socat demand a client certificate signed by ca.pem, and fork lets it serve one
  // connection after another, which the repeated calls below need.
  std::string listen = "OPENSSL-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork,cert=" + d +
                       "/server.pem,key=" + d + "/server.key,cafile=" + d + "/ca.pem,verify=1";
  std::string target = "UNIX-CONNECT:" + eng.host.substr(7);
  const char* argv[] = {"socat", listen.c_str(), target.c_str(), nullptr};
  pid_t pid;
  ASSERT_EQ(posix_spawnp(&pid, "socat", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  std::string host = "tcp://127.0.0.1:" + std::to_string(port);
  // Makes a new client for each call, so no settings or negotiated version carry over from one
  // case to the next. Only the error is returned.
  auto list = [&](const std::string& certs, const std::string& verify) {
    auto [s, err] = docker::ParseSettings(host, certs, verify, "");
    EXPECT_FALSE(err) << err.Text();
    return docker::Client(s).ImageList().err;
  };
  base::Error first;
  for (int i = 0; i < 100; ++i) {  // socat listens a moment after it starts
    first = list(d + "/client", "1");
    // Only a refused connection is worth another try, up to 100 times 50 ms, about five seconds.
    // Success or any other error ends the loop and is judged below.
    if (!first || first.Text().find("Couldn't connect") == std::string::npos) break;
    usleep(50'000);
  }
  EXPECT_FALSE(first) << first.Text();
  // A daemon the given authority did not sign is refused when verifying, spoken to when not.
  EXPECT_TRUE(list(d + "/other", "1"));
  // The wrong authority file is still set here, but with the switch empty it is not used to refuse
  // the daemon.
  EXPECT_FALSE(list(d + "/other", ""));
  // Without a client certificate the daemon's end refuses.
  EXPECT_TRUE(list("", "1"));
  kill(pid, SIGTERM);
  // Collects the ended child so that it does not remain as a zombie.
  waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(d);
}

}  // namespace

// An engine on a unix socket that answers /_ping properly and every other call with `answer`,
// written until the client hangs up.
class MisbehavingEngine {
 public:
  using Writer = std::function<void(const std::function<bool(const std::string&)>& send)>;
  explicit MisbehavingEngine(Writer answer) : answer_(std::move(answer)) {
    // The process ID and a serial number keep the paths of parallel runs and of successive engines
    // apart. An old socket file of the same name is removed, since bind fails on an existing path.
    path_ = ::testing::TempDir() + "/jorv-engine-" + std::to_string(getpid()) + "-" + std::to_string(++serial_) + ".sock";
    unlink(path_.c_str());
    lfd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lfd_, 4);
    th_ = std::thread([this] {
      for (;;) {
        int fd = accept(lfd_, nullptr, nullptr);
        if (fd < 0 || stop_) {
          if (fd >= 0) close(fd);
          return;
        }
        // Requests are read up to the blank line that ends their headers. No body is read, which
        // is enough for the GET requests sent here.
        for (;;) {  // keep-alive: the ping and the call may share the connection
          std::string head;
          char c;
          while (head.find("\r\n\r\n") == std::string::npos && read(fd, &c, 1) == 1) head += c;
          // Nothing was read, so the client has closed the connection and the engine goes back to
          // accepting.
          if (head.empty()) break;
          auto send = [fd](const std::string& b) {
            // MSG_NOSIGNAL turns a write to a closed connection into a false result; otherwise
            // SIGPIPE would end the whole test program.
            return ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
          };
          if (head.find(" /_ping ") != std::string::npos) {
            // The exact length of "OK" tells the client where the answer ends, so it can send its
            // next request over the same connection.
            if (!send("HTTP/1.1 200 OK\r\nApi-Version: 1.41\r\nContent-Length: 2\r\n\r\nOK")) break;
            continue;
          }
          // After the scripted answer the connection is closed, whether or not the answer was
          // complete.
          answer_(send);
          break;
        }
        close(fd);
      }
    });
  }
  ~MisbehavingEngine() {
    // Set before the shutdown, so that the loop also ends if accept returns with a connection
    // instead of an error.
    stop_ = true;
    shutdown(lfd_, SHUT_RDWR);
    close(lfd_);
    th_.join();
    unlink(path_.c_str());
  }
  std::string Host() const { return "unix://" + path_; }

 private:
  static inline int serial_ = 0;
  Writer answer_;
  std::string path_;
  int lfd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

TEST(DockerClient, AnswersPastTheCapFailTheCallUnread) {
  // 1 << 20 is 1048576 bytes, the number the error text is expected to name.
  constexpr size_t kCap = 1 << 20;
  const std::string list = R"([{"Id":"sha256:ab","RepoTags":["a:1"]}])";
  struct Case {
    const char* name;
    MisbehavingEngine::Writer engine;
    bool too_large;
  };
  const Case cases[] = {
      {"an endless chunked image list",
       [](const auto& send) {
         if (!send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n[\r\n"))
           return;
         // Chunk sizes are hexadecimal, so "10000" announces the 65536 spaces that follow. With
         // the bracket sent first, the sixteenth such chunk brings the body to 1048577 bytes, one
         // over the cap.
         std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
         // Ends only when a send fails, that is, once the client has given up and closed the
         // connection. A client that read on would never finish.
         while (send(chunk)) {
         }
       },
       true},
      {"a declared 1.5 GB image list",
       [](const auto& send) { send("HTTP/1.1 200 OK\r\nContent-Length: 1572864000\r\n\r\n[" + std::string(65536, ' ')); },
       true},
      {"a list within the cap",
       [&](const auto& send) {
         send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(list.size()) + "\r\n\r\n" + list);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MisbehavingEngine engine(c.engine);
    auto [s, err] = docker::ParseSettings(engine.Host(), "", "", "");
    ASSERT_FALSE(err) << err.Text();
    // Has to be set before the client is made, since the client keeps its own copy of the
    // settings.
    s.MaxAnswerBytes = kCap;
    auto [images, lerr] = docker::Client(s).ImageList();
    // Checks both directions: the oversized answers must give this very error type, and the small
    // one must not.
    ASSERT_EQ(lerr.As<docker::AnswerTooLarge>() != nullptr, c.too_large) << lerr.Text();
    if (c.too_large) {
      EXPECT_NE(lerr.Text().find("longer than 1048576 bytes"), std::string::npos) << lerr.Text();
    } else {
      ASSERT_FALSE(lerr) << lerr.Text();
      ASSERT_EQ(images.size(), 1u);
      EXPECT_EQ(images[0].RepoTags, std::vector<std::string>{"a:1"});
    }
  }
}

TEST(DockerStreams, FramesAreJoinedAndAnythingElseIsRawOutput) {
  auto frame = [](char kind, const std::string& bytes) {
    // Builds the eight header bytes: the stream, three zeros and the length with its highest byte
    // first. For "out\n" that is kind, 0, 0, 0, 0, 0, 0, 4.
    std::string h = {kind, 0, 0, 0, static_cast<char>(bytes.size() >> 24), static_cast<char>(bytes.size() >> 16),
                     static_cast<char>(bytes.size() >> 8), static_cast<char>(bytes.size())};
    return h + bytes;
  };
  // Announces 4294967295 bytes but brings five, so a decoder that trusted the length would read
  // past the end.
  const std::string huge_length = std::string{1, 0, 0, 0, '\xff', '\xff', '\xff', '\xff'} + "short";
  const std::pair<std::string, std::string> cases[] = {
      {frame(1, "out\n") + frame(2, "err\n") + frame(1, ""), "out\nerr\n"},
      {"", ""},
      {"plain text output\n", "plain text output\n"},
      {frame(1, "a") + "tail", frame(1, "a") + "tail"},  // a cut frame: the stream is raw
      {huge_length, huge_length},                          // a length past the end: raw
      {frame(3, "x"), frame(3, "x")},                      // no such stream: raw
  };
  // In the raw cases the output equals the input, frame headers included.
  for (const auto& [in, out] : cases) EXPECT_EQ(docker::Demultiplex(in), out);
}
