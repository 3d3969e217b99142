// The server's threads: the hand-off from the I/O threads to the pools, blocked handlers,
// idle WebSockets, the CPU pool's bound, and the listener that is not shared.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/test_gate.hpp"
#include "web/test_client.hpp"
#include "web/web.hpp"

namespace {

using namespace std::chrono_literals;
using webtest::Client;

std::string ThreadName() {
  std::ostringstream s;
  s << std::this_thread::get_id();
  return s.str();
}

std::string BodyOf(const std::string& response) {
  auto p = response.find("\r\n\r\n");
  return p == std::string::npos ? "" : response.substr(p + 4);
}

// A peer that takes connections and never answers (a cluster controller that hangs): the
// kernel completes the connections on its backlog; closing it resets them all.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 256), 0);
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~SilentPeer() { Close(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  uint16_t port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

using base::testing::Gate;

class ThreadsTest : public ::testing::Test {
 protected:
  void Start(web::ServerOptions o = {}) {
    o.address = "127.0.0.1";
    server_ = std::make_unique<web::Server>(root_, o);
    ASSERT_EQ(server_->Listen(), "");
    thread_ = std::thread([this] { server_->Serve(); });
  }
  void TearDown() override {
    if (!server_) return;
    server_->Stop();
    thread_.join();
  }
  // The time a fresh connection takes to get the answer of GET `path`, and the answer.
  std::pair<std::chrono::milliseconds, std::string> Time(const std::string& path) {
    auto t0 = std::chrono::steady_clock::now();
    Client c(server_->Port());
    c.Get(path);
    std::string a = c.ReadResponse();
    return {std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0), a};
  }

  web::Router root_;
  std::unique_ptr<web::Server> server_;
  std::thread thread_;
};

// ---- blocked handlers ----

class BlockedHandlersTest : public ThreadsTest {
 protected:
  void SetUp() override {
    root_.Use(web::HandOff());
    root_.Handle("GET", "/stuck", [this](web::Response& w, web::Request&) {
      // Calls a peer that never answers; ends when the test closes the peer.
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(peer_.port());
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      timeval tv{30, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char c;
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        ++blocked_;
        (void)read(fd, &c, 1);
      }
      close(fd);
      w.Write("unstuck");
    });
    root_.Handle("GET", "/fast", [](web::Response& w, web::Request&) { w.Write("fast"); });
    root_.HandleAny("/ws", [](web::Response& w, web::Request& r) {
      auto ws = web::AcceptWebSocket(w, r, {});
      if (!ws) return;
      web::WebSocket* s = ws.get();
      s->StartReading([s](web::WebSocket::Message& m) { s->AsyncWrite(m.data, m.binary); }, [] {});
    });
    web::ServerOptions o;
    o.handler_threads = 4;  // the 64 blocked handlers need the pool to grow
    Start(o);
  }

  // 64 handlers blocked, then an unrelated request is answered at once, several times.
  void ExpectUnrelatedRequestsAnswered() {
    std::vector<std::unique_ptr<Client>> stuck;
    for (int i = 0; i < 64; ++i) {
      stuck.push_back(std::make_unique<Client>(server_->Port(), 60));
      stuck.back()->Get("/stuck");
    }
    auto end = std::chrono::steady_clock::now() + 20s;
    while (blocked_ < 64 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(blocked_, 64);
    for (int i = 0; i < 5; ++i) {
      auto [took, answer] = Time("/fast");
      EXPECT_EQ(BodyOf(answer), "fast");
      EXPECT_LT(took, 100ms) << "request " << i;
    }
    peer_.Close();
    for (auto& c : stuck) EXPECT_EQ(BodyOf(c->ReadResponse()), "unstuck");
  }

  SilentPeer peer_;
  std::atomic<int> blocked_{0};
};

TEST_F(BlockedHandlersTest, DoNotDelayAnUnrelatedRequest) { ExpectUnrelatedRequestsAnswered(); }

TEST_F(BlockedHandlersTest, DoNotDelayAnUnrelatedRequestWhile200WebSocketsAreOpen) {
  std::vector<std::unique_ptr<Client>> sockets;
  for (int i = 0; i < 200; ++i) {
    sockets.push_back(std::make_unique<Client>(server_->Port()));
    ASSERT_EQ(sockets.back()->Upgrade("/ws").substr(0, 12), "HTTP/1.1 101") << i;
  }
  ExpectUnrelatedRequestsAnswered();
  // The idle connections are alive and served.
  for (int i : {0, 199}) {
    sockets[i]->SendText("still here");
    EXPECT_EQ(sockets[i]->ReadFrame(), "still here");
  }
}

// ---- the hand-off ----

class HandOffTest : public ThreadsTest {
 protected:
  void SetUp() override {
    // Authentication stand-in: answers 401 itself, or notes its thread and goes on.
    root_.Use([this](web::Handler next) -> web::Handler {
      return [this, next](web::Response& w, web::Request& r) {
        if (r.headers.Has("X-Refuse")) {
          w.WriteHeader(401);
          w.Write("refused");
          return;
        }
        r.ctx.Set("outer", ThreadName());
        next(w, r);
      };
    });
    root_.Use(web::HandOff());
    root_.Handle("GET", "/where", [this](web::Response& w, web::Request& r) {
      ++ran_;
      w.headers.Set("X-Outer", *r.ctx.Text("outer"));
      w.headers.Set("X-Inner", ThreadName());
      w.WriteHeader(201);
      w.Write("made");
    });
    // Answers of every shape, laid out and sent from the pool.
    root_.HandleAny("/head", [](web::Response& w, web::Request&) {
      w.headers.Set("Upload-Offset", "5");
      w.WriteHeader(200);
    });
    root_.Handle("GET", "/big", [](web::Response& w, web::Request&) { w.Write(Big()); });
    root_.Handle("GET", "/bye", [](web::Response& w, web::Request&) {
      w.headers.Set("Connection", "close");
      w.Write("bye");
    });
  }
  // More than the socket takes at once, so that the rest goes out after the pool's send.
  static const std::string& Big() {
    static const std::string big = [] {
      std::string b(16u << 20, '\0');
      for (size_t i = 0; i < b.size(); ++i) b[i] = char('a' + i % 23);
      return b;
    }();
    return big;
  }
  static std::string Header(const std::string& response, const std::string& name) {
    auto p = response.find("\r\n" + name + ": ");
    if (p == std::string::npos) return "";
    p += name.size() + 4;
    return response.substr(p, response.find("\r\n", p) - p);
  }
  std::atomic<int> ran_{0};
};

TEST_F(HandOffTest, RunsTheInnerChainOnAPoolAndTheConnectionStaysOnItsIOThread) {
  Start();
  Client c(server_->Port());
  std::string outer;
  for (int i = 0; i < 3; ++i) {  // keep-alive across hand-offs
    c.Get("/where");
    std::string a = c.ReadResponse();
    ASSERT_EQ(a.substr(0, 12), "HTTP/1.1 201") << a;
    EXPECT_EQ(BodyOf(a), "made");
    EXPECT_NE(Header(a, "X-Outer"), Header(a, "X-Inner"));
    if (i == 0) outer = Header(a, "X-Outer");
    EXPECT_EQ(Header(a, "X-Outer"), outer) << "a connection stays on its I/O thread";
  }
  // Refused before the hand-off: answered without the handler, and the connection goes on.
  c.Send("GET /where HTTP/1.1\r\nHost: x\r\nX-Refuse: 1\r\n\r\n");
  std::string a = c.ReadResponse();
  EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 401");
  EXPECT_EQ(BodyOf(a), "refused");
  EXPECT_EQ(ran_, 3);
  c.Get("/where");
  EXPECT_EQ(c.ReadResponse().substr(0, 12), "HTTP/1.1 201");
}

TEST_F(HandOffTest, AnswersOfEveryShapeArriveWholeAndTheConnectionGoesOnOrEnds) {
  Start();
  {
    Client c(server_->Port());
    c.Send("HEAD /head HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string a = c.ReadResponse(true);
    EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 200") << a;
    EXPECT_EQ(Header(a, "Upload-Offset"), "5");
    // A reader that is slow to start: the socket takes part of the answer at once.
    c.Get("/big");
    std::this_thread::sleep_for(200ms);
    a = c.ReadResponse();
    ASSERT_EQ(a.substr(0, 12), "HTTP/1.1 200");
    EXPECT_TRUE(BodyOf(a) == Big()) << BodyOf(a).size() << " bytes";
    // Nothing stray after either: the connection serves on.
    c.Get("/where");
    EXPECT_EQ(BodyOf(c.ReadResponse()), "made");
  }
  {
    Client c(server_->Port());
    c.Get("/bye");
    std::string a = c.ReadResponse();
    EXPECT_EQ(BodyOf(a), "bye");
    EXPECT_TRUE(c.PeerClosed());
  }
  {
    // An answer that ends the connection, too large for the socket to take at once: what the
    // pool thread held back for the end of the stream still arrives, then the end.
    Client c(server_->Port());
    c.Send("GET /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::this_thread::sleep_for(200ms);
    std::string a = c.ReadResponse();
    ASSERT_EQ(a.substr(0, 12), "HTTP/1.1 200");
    EXPECT_TRUE(BodyOf(a) == Big()) << BodyOf(a).size() << " bytes";
    EXPECT_TRUE(c.PeerClosed());
  }
}

TEST_F(HandOffTest, WithoutAServerTheChainRunsInline) {
  web::Response w;
  web::Request r;
  r.method = "GET";
  r.path = r.target = "/where";
  root_.Serve(w, r);
  EXPECT_EQ(w.Status(), 201);
  EXPECT_EQ(w.headers.Get("X-Inner"), ThreadName());
  EXPECT_EQ(w.headers.Get("X-Outer"), ThreadName());
}

// ---- the CPU pool ----

TEST_F(ThreadsTest, AFullCPUPoolAnswers503) {
  Gate gate;
  std::atomic<int> started{0};
  root_.Use(web::HandOff());
  root_.Handle(
      "GET", "/hash",
      [&](web::Response& w, web::Request&) {
        ++started;
        gate.Wait();
        w.Write("hashed");
      },
      web::RouteOptions{.pool = web::Pool::kCPU});
  web::ServerOptions o;
  o.cpu_threads = 1;
  o.cpu_max_queue = 1;
  Start(o);
  Client first(server_->Port());
  first.Get("/hash");
  ASSERT_TRUE(gate.Holding(1));
  // One of the next two waits in the queue, the other finds it full and is answered while
  // the gate is still shut.
  Client second(server_->Port()), third(server_->Port());
  second.Get("/hash");
  third.Get("/hash");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> answers;
  auto read = [&](Client& c) {
    std::string a = c.ReadResponse();
    std::lock_guard l(mu);
    answers.push_back(a);
    cv.notify_all();
  };
  std::thread t2(read, std::ref(second)), t3(read, std::ref(third));
  {
    std::unique_lock l(mu);
    EXPECT_TRUE(cv.wait_for(l, 10s, [&] { return !answers.empty(); }));
    if (!answers.empty()) {
      EXPECT_EQ(answers[0].substr(0, 12), "HTTP/1.1 503") << answers[0];
      EXPECT_NE(answers[0].find("\"result\":\"FAILURE\""), std::string::npos) << answers[0];
    }
  }
  EXPECT_EQ(started, 1);
  gate.Open();
  t2.join();
  t3.join();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(BodyOf(answers[1]), "hashed");
  EXPECT_EQ(BodyOf(first.ReadResponse()), "hashed");
  EXPECT_EQ(started, 2);
}

TEST_F(ThreadsTest, RunCPURunsOnTheCPUPoolAndWaitsForIt) {
  root_.Use(web::HandOff());
  root_.Handle("GET", "/login", [](web::Response& w, web::Request&) {
    std::string where;
    bool ok = web::RunCPU([&] { where = ThreadName(); });
    w.Write(std::string(ok ? "ran" : "refused") + (where != ThreadName() ? " elsewhere" : " here"));
    try {
      web::RunCPU([] { throw std::runtime_error("bad salt"); });
    } catch (const std::runtime_error& e) {
      w.Write(std::string(", ") + e.what());
    }
  });
  Start();
  EXPECT_EQ(BodyOf(Time("/login").second), "ran elsewhere, bad salt");
  // Outside a server's handler pool: at once, on the calling thread.
  std::string where;
  EXPECT_TRUE(web::RunCPU([&] { where = ThreadName(); }));
  EXPECT_EQ(where, ThreadName());
}

// ---- WebSockets ----

TEST_F(ThreadsTest, OnItsIOThreadAWebSocketRefusesToBlockAndWorksAsynchronously) {
  // No HandOff: the handler runs on the connection's I/O thread.
  root_.HandleAny("/ws", [](web::Response& w, web::Request& r) {
    auto ws = web::AcceptWebSocket(w, r, {});
    if (!ws) return;
    bool wrote = ws->Write("blocking");
    web::WebSocket::Message m;
    bool read = ws->Read(m);
    ws->AsyncWrite(std::string("write ") + (wrote ? "blocked" : "refused") + ", read " + (read ? "blocked" : "refused"));
  });
  Start();
  Client c(server_->Port());
  ASSERT_EQ(c.Upgrade("/ws").substr(0, 12), "HTTP/1.1 101");
  EXPECT_EQ(c.ReadFrame(), "write refused, read refused");
}

TEST_F(ThreadsTest, ARelayOfTwoWebSocketsHoldsNoThread) {
  std::mutex mu;
  std::shared_ptr<web::WebSocket> waiting;
  root_.Use(web::HandOff());
  root_.HandleAny("/relay", [&](web::Response& w, web::Request& r) {
    auto ws = web::AcceptWebSocket(w, r, {});
    if (!ws) return;
    std::lock_guard l(mu);
    if (!waiting) {
      waiting = ws;
      return;
    }
    auto a = std::move(waiting);
    auto pass = [](std::shared_ptr<web::WebSocket> to) {
      return [to](web::WebSocket::Message& m) { to->AsyncWrite(std::move(m.data), m.binary); };
    };
    a->StartReading(pass(ws), [ws] { ws->AsyncClose(); });
    ws->StartReading(pass(a), [a] { a->AsyncClose(); });
  });
  root_.Handle("GET", "/fast", [](web::Response& w, web::Request&) { w.Write("fast"); });
  web::ServerOptions o;
  o.handler_threads = 1;
  o.handler_max_threads = 1;
  Start(o);
  Client x(server_->Port()), y(server_->Port());
  ASSERT_EQ(x.Upgrade("/relay").substr(0, 12), "HTTP/1.1 101");
  ASSERT_EQ(y.Upgrade("/relay").substr(0, 12), "HTTP/1.1 101");
  // The handler pool's only thread is free again.
  EXPECT_EQ(BodyOf(Time("/fast").second), "fast");
  x.SendText("to y");
  EXPECT_EQ(y.ReadFrame(), "to y");
  y.SendText("to x");
  EXPECT_EQ(x.ReadFrame(), "to x");
}

TEST_F(ThreadsTest, AWebSocketCloseWithATimeLimitDropsAPeerThatDoesNotAnswer) {
  std::atomic<bool> done{false};
  root_.Use(web::HandOff());
  root_.HandleAny("/ws", [&](web::Response& w, web::Request& r) {
    auto ws = web::AcceptWebSocket(w, r, {});
    if (ws) ws->AsyncCloseWithin(300, 1000, "", [ws, &done] { done = true; });
  });
  Start();
  Client c(server_->Port(), 5);
  ASSERT_EQ(c.Upgrade("/ws").substr(0, 12), "HTTP/1.1 101");
  // The close frame comes; the client never answers it, and the server drops the connection.
  auto t0 = std::chrono::steady_clock::now();
  c.ReadFrame();
  EXPECT_TRUE(c.PeerClosed());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  for (int i = 0; i < 100 && !done; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(done);
}

// ---- TCP clients on a connection's loop, and the ordered stop ----

// Echoes what one connection sends until it ends.
class EchoPeer : public SilentPeer {
 public:
  EchoPeer() {
    thread_ = std::thread([this] {
      int c = accept(fd(), nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      for (ssize_t n; (n = read(c, buf, sizeof buf)) > 0;) {
        if (send(c, buf, size_t(n), MSG_NOSIGNAL) != n) break;
      }
      close(c);
    });
  }
  ~EchoPeer() {
    shutdown(fd(), SHUT_RDWR);
    thread_.join();
  }

 private:
  std::thread thread_;
};

// A WebSocket relayed to a TCP peer over a TCP client on the WebSocket's own loop; its end
// callback, as the console's, hands work to another thread that posts back to the loop later.
struct TestRelay : std::enable_shared_from_this<TestRelay> {
  std::shared_ptr<web::WebSocket> ws;
  std::shared_ptr<web::EventLoop> loop;
  std::shared_ptr<web::TcpClient> tcp;
  std::function<void()> on_end;

  void Start(uint16_t port) {
    loop->ConnectTCP(web::ResolveHost("127.0.0.1"), port, [self = shared_from_this()](auto tcp, const std::string& why) {
      ASSERT_TRUE(tcp) << why;
      self->tcp = tcp;
      self->ws->StartReading([tcp](web::WebSocket::Message& m) { tcp->AsyncWrite(std::move(m.data)); },
                             [self] { self->on_end(); });
      self->Pump();
    });
  }
  void Pump() {
    tcp->AsyncRead(4096, [self = shared_from_this()](bool ok, std::string_view data, const std::string&) {
      if (!ok) return;
      self->ws->AsyncWrite(std::string(data), false);
      self->Pump();
    });
  }
};

TEST(OrderedStop, RelaysEndOnTheirLoopsBeforeTheHooksAndLateWorkFindsTheLoopGone) {
  EchoPeer peer;
  std::atomic<bool> ended{false}, ended_before_hook{false}, ran_in_hook{false}, late_posted{true};
  std::thread late;
  std::mutex mu;
  std::vector<std::shared_ptr<TestRelay>> relays;
  web::Router root;
  root.Use(web::HandOff());
  root.HandleAny("/relay", [&](web::Response& w, web::Request& r) {
    auto relay = std::make_shared<TestRelay>();
    relay->loop = web::LoopOf(r);
    relay->ws = web::AcceptWebSocket(w, r, {});
    if (!relay->ws || !relay->loop) return;
    relay->on_end = [&, loop = relay->loop] {
      ended = true;
      late = std::thread([&, loop] {
        std::this_thread::sleep_for(300ms);
        late_posted = loop->Post([] {});
      });
    };
    relay->Start(peer.port());
    std::lock_guard l(mu);
    relays.push_back(relay);
  });
  {
    web::ServerOptions o;
    o.address = "127.0.0.1";
    o.io_threads = 2;
    web::Server server(root, o);
    ASSERT_EQ(server.Listen(), "");
    server.OnStop([&] {
      ended_before_hook = ended.load();
      // The loops still serve what a hook posts.
      auto loop = relays.empty() ? nullptr : relays[0]->loop;
      if (loop && loop->Post([&] { ran_in_hook = true; }))
        for (int i = 0; i < 200 && !ran_in_hook; ++i) std::this_thread::sleep_for(5ms);
    });
    std::thread t([&] { server.Serve(); });
    Client c(server.Port());
    ASSERT_EQ(c.Upgrade("/relay").substr(0, 12), "HTTP/1.1 101");
    c.SendText("through the peer");
    EXPECT_EQ(c.ReadFrame(), "through the peer");
    server.Stop();
    t.join();
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(ended_before_hook);
  EXPECT_TRUE(ran_in_hook);
  if (late.joinable()) late.join();
  EXPECT_FALSE(late_posted);
  relays.clear();
}

// The echo server stopped by SIGTERM while its WebSockets are open and moving: it ends them,
// stops and exits 0, and (in the sanitizer build) reports nothing at exit.
TEST(OrderedStop, AServerStoppedByASignalWithOpenWebSocketsExitsZero) {
  int out[2], err[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(err), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    execl(WS_ECHO_SERVER, WS_ECHO_SERVER, nullptr);
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  std::string first;
  for (char ch; read(out[0], &ch, 1) == 1 && ch != '\n';) first += ch;
  ASSERT_EQ(first.rfind("port ", 0), 0u) << first;
  uint16_t port = uint16_t(std::stoi(first.substr(5)));
  std::vector<std::unique_ptr<Client>> open;
  for (const char* path : {"/plain", "/plain", "/plain"}) {
    open.push_back(std::make_unique<Client>(port));
    ASSERT_EQ(open.back()->Upgrade(path).substr(0, 12), "HTTP/1.1 101");
  }
  open[0]->SendText("hello");
  EXPECT_EQ(open[0]->ReadFrame(), "hello");
  open[1]->SendText("in flight");
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::string errors;
  char buf[4096];
  for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) errors.append(buf, size_t(n));
  close(out[0]);
  close(err[0]);
  ASSERT_TRUE(WIFEXITED(status)) << errors;
  EXPECT_EQ(WEXITSTATUS(status), 0) << errors;
  EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
  // Its WebSockets ended with it (past the echo that may still have come).
  for (auto& c : open) {
    int frames = 0;
    while (!c->ReadFrame().empty() && ++frames < 3) {
    }
    EXPECT_LT(frames, 2);
  }
}

// ---- the listener ----

TEST(Listen, ASecondServerOnTheSamePortFailsToStart) {
  for (const char* address : {"127.0.0.1", ""}) {
    web::Router root;
    web::ServerOptions o;
    o.address = address;
    web::Server first(root, o);
    ASSERT_EQ(first.Listen(), "") << address;
    o.port = first.Port();
    web::Server second(root, o);
    EXPECT_NE(second.Listen(), "") << address;
    EXPECT_NE(second.Serve(), "") << address;
  }
}

}  // namespace
