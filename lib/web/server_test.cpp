// The server over real loopback connections, spoken to with plain sockets.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "web/test_client.hpp"
#include "web/web.hpp"

namespace {

using webtest::Client;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.Handle("GET", "/echo/{name}", [](web::Response& w, web::Request& r) {
      w.headers.Set("X-Seen-Id", r.headers.Get("request_id"));
      w.Write("name=" + *r.Var("name") + " q=" + r.Query("q"));
    });
    root_.Handle("GET", "/close", [](web::Response& w, web::Request&) {
      w.headers.Set("Connection", "close");
      w.Write("bye");
    });
    root_.HandleAny("/head", [](web::Response& w, web::Request&) {
      w.headers.Set("Upload-Offset", "5");
      w.WriteHeader(200);
    });
    root_.Handle("POST", "/body", [](web::Response& w, web::Request& r) {
      w.Write(std::to_string(r.body.size()));
    });
    root_.Handle("GET", "/throw", [](web::Response&, web::Request&) { throw std::runtime_error("boom"); });
    root_.Mount("/up/", [](web::Response& w, web::Request& r) { w.Write(std::to_string(r.body.size())); }, 2000);
    web::ServerOptions o;
    o.address = "127.0.0.1";
    o.max_body = 1000;
    o.io_threads = 2;
    server_ = std::make_unique<web::Server>(root_, o);
    ASSERT_EQ(server_->Listen(), "");
    thread_ = std::thread([this] { server_->Serve(); });
  }
  void TearDown() override {
    server_->Stop();
    thread_.join();
  }
  web::Router root_;
  std::unique_ptr<web::Server> server_;
  std::thread thread_;
};

TEST_F(ServerTest, KeepAliveCarriesSeveralRequests) {
  Client c(server_->Port());
  ASSERT_TRUE(c.ok());
  c.Send("GET /echo/a%20b?q=1 HTTP/1.1\r\nHost: x\r\nrequest_id: r1\r\n\r\n");
  auto a = c.ReadResponse();
  EXPECT_EQ(a.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(a.find("X-Seen-Id: r1"), std::string::npos);
  EXPECT_NE(a.find("\r\n\r\nname=a b q=1"), std::string::npos) << a;
  c.Send("GET /echo/z HTTP/1.1\r\nHost: x\r\n\r\n");
  a = c.ReadResponse();
  EXPECT_NE(a.find("name=z q="), std::string::npos) << a;
}

TEST_F(ServerTest, ConnectionCloseFromTheHandlerEndsTheConnection) {
  Client c(server_->Port());
  c.Send("GET /close HTTP/1.1\r\nHost: x\r\n\r\n");
  auto a = c.ReadResponse();
  EXPECT_NE(a.find("Connection: close"), std::string::npos) << a;
  EXPECT_TRUE(c.PeerClosed());
}

TEST_F(ServerTest, HeadAnswersHeadersOnly) {
  Client c(server_->Port());
  c.Send("HEAD /head HTTP/1.1\r\nHost: x\r\n\r\n");
  auto a = c.ReadResponse(true);
  EXPECT_NE(a.find("Upload-Offset: 5"), std::string::npos) << a;
  EXPECT_EQ(a.find("Content-Length"), std::string::npos) << a;
  // The connection is still usable: nothing stray was sent after the header.
  c.Send("GET /echo/k HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(c.ReadResponse().find("name=k"), std::string::npos);
}

TEST_F(ServerTest, BodyLimitsDefaultAndPerMount) {
  struct Case {
    const char* path;
    size_t size;
    const char* status;
  } cases[] = {
      {"/body", 1000, "200"}, {"/body", 1001, "413"}, {"/up/x", 2000, "200"}, {"/up/x", 2001, "413"},
  };
  for (const auto& k : cases) {
    Client c(server_->Port());
    c.Send(std::string("POST ") + k.path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
           std::to_string(k.size) + "\r\n\r\n" + std::string(k.size, 'a'));
    auto a = c.ReadResponse();
    EXPECT_EQ(a.substr(9, 3), k.status) << k.path << " " << k.size;
  }
}

TEST_F(ServerTest, ChunkedBodyAndExpectContinue) {
  Client c(server_->Port());
  c.Send("POST /body HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  auto cont = c.ReadResponse();
  EXPECT_EQ(cont.substr(0, 12), "HTTP/1.1 100");
  c.Send("abc");
  EXPECT_NE(c.ReadResponse().find("\r\n\r\n3"), std::string::npos);
  c.Send("POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n");
  EXPECT_NE(c.ReadResponse().find("\r\n\r\n4"), std::string::npos);
}

TEST_F(ServerTest, AFailingHandlerGets500AndTheServerGoesOn) {
  Client c(server_->Port());
  c.Send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().substr(9, 3), "500");
  Client d(server_->Port());
  d.Send("GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n");
  auto a = d.ReadResponse();
  EXPECT_EQ(a.substr(9, 3), "404");
  EXPECT_NE(a.find("404 page not found\n"), std::string::npos);
}

TEST_F(ServerTest, RequestsInPiecesOrSeveralAtOnceAreEachAnswered) {
  // The pieces a client sends, a moment apart so that each arrives on its own, and the bodies
  // of the answers it must get, in order, on the one connection.
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> bodies;
  } cases[] = {
      {"a head in pieces", {"GE", "T /echo/a HT", "TP/1.1\r\nHo", "st: x\r\n", "\r\n"}, {"name=a q="}},
      {"head and body apart", {"POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\n", "a", "bc"}, {"3"}},
      {"two requests in one piece",
       {"GET /echo/b HTTP/1.1\r\nHost: x\r\n\r\nGET /echo/c HTTP/1.1\r\nHost: x\r\n\r\n"},
       {"name=b q=", "name=c q="}},
      {"a second head cut across pieces",
       {"GET /echo/d HTTP/1.1\r\nHost: x\r\n\r\nGET /ec", "ho/e HTTP/1.1\r\nHost: x\r\n\r\n"},
       {"name=d q=", "name=e q="}},
  };
  for (const auto& k : cases) {
    Client c(server_->Port(), 5);
    ASSERT_TRUE(c.ok());
    for (const auto& p : k.pieces) {
      c.Send(p);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const auto& body : k.bodies) {
      auto a = c.ReadResponse();
      EXPECT_EQ(a.substr(0, 15), "HTTP/1.1 200 OK") << k.name << ": " << a;
      EXPECT_NE(a.find("\r\n\r\n" + body), std::string::npos) << k.name << ": " << a;
    }
    // Nothing else was answered, and the connection still carries a request.
    c.Get("/echo/f");
    EXPECT_NE(c.ReadResponse().find("\r\n\r\nname=f q="), std::string::npos) << k.name;
  }
}

// An answer's head: the status line, the handler's fields in their order (a Connection field
// moves to the end), then Date and a Content-Type where the handler set none, the length, and
// the close; the same whether the fields go out as they are or through Beast's message (a value
// it trims, a Connection field).
TEST_F(ServerTest, AnAnswersHeadHoldsTheHandlersFieldsThenTheServersInOrder) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;
    const char* head;  // Date's value left out
  } cases[] = {
      {{}, "abc", "HTTP/1.1 200 OK\r\nDate: \r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n\r\n"},
      {{}, "", "HTTP/1.1 200 OK\r\nDate: \r\nContent-Length: 0\r\n\r\n"},
      {{{"X-A", "1"}, {"content-type", "a/b"}, {"X-A", "2"}},
       "abc",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\ncontent-type: a/b\r\nX-A: 2\r\nDate: \r\nContent-Length: 3\r\n\r\n"},
      {{{"X-A", " padded\t"}}, "abc",
       "HTTP/1.1 200 OK\r\nX-A: padded\r\nDate: \r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n\r\n"},
      {{{"X-A", "1"}, {"Connection", "close"}}, "abc",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\nDate: \r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n"
       "Connection: close\r\n\r\n"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    root_.Handle("GET", "/fields/" + std::to_string(i), [&k = cases[i]](web::Response& w, web::Request&) {
      for (const auto& [name, value] : k.fields) w.headers.Add(name, value);
      w.Write(k.body);
    });
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    Client c(server_->Port());
    c.Get("/fields/" + std::to_string(i));
    std::string a = c.ReadResponse();
    size_t date = a.find("Date: "), eol = a.find("\r\n", date);
    ASSERT_NE(date, std::string::npos) << a;
    a.erase(date + 6, eol - date - 6);
    EXPECT_EQ(a, cases[i].head + cases[i].body) << i;
  }
}

TEST_F(ServerTest, GarbageGets400) {
  for (const char* request : {
           "NOT HTTP AT ALL\r\n\r\n",
           // A chunk size past what a number holds.
           "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffffff\r\n",
           // A chunk that does not end where its size says.
           "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY\r\n0\r\n\r\n",
       }) {
    Client c(server_->Port(), 3);
    c.Send(request);
    auto a = c.ReadResponse();
    EXPECT_EQ(a.substr(0, 12), "HTTP/1.1 400") << request << a;
  }
}

}  // namespace

namespace {

// Answers whose body is made while it is sent, behind a hand-off as the product's routes are.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // n parts of 100 kB, each of one letter, one part a call.
    root_.Handle("GET", "/parts/{n}", [](web::Response& w, web::Request& r) {
      int n = std::stoi(*r.Var("n"));
      w.headers.Set("Content-Type", "text/plain");
      w.Stream([n, i = 0](std::string& out) mutable {
        out.append(100000, char('a' + i % 26));
        return ++i < n;
      });
    });
    // Fails at its fourth part, after the first three went out as one write.
    root_.Handle("GET", "/cut", [](web::Response& w, web::Request&) {
      w.Stream([i = 0](std::string& out) mutable {
        if (i++ == 3) throw std::runtime_error("the rows could not be read");
        out.append(100000, 'x');
        return true;
      });
    });
    // A stream without end, of parts of `kPart` bytes; `made_` counts what it made.
    root_.Handle("GET", "/endless", [this](web::Response& w, web::Request&) {
      w.Stream([this](std::string& out) {
        out.append(kPart, 'e');
        made_ += kPart;
        return true;
      });
    });
    root_.Use(web::HandOff());
    web::ServerOptions o;
    o.address = "127.0.0.1";
    o.io_threads = 2;
    server_ = std::make_unique<web::Server>(root_, o);
    ASSERT_EQ(server_->Listen(), "");
    thread_ = std::thread([this] { server_->Serve(); });
  }
  void TearDown() override {
    server_->Stop();
    thread_.join();
  }
  static constexpr size_t kPart = 64 * 1024;
  std::atomic<size_t> made_{0};
  static std::string Parts(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.append(100000, char('a' + i % 26));
    return s;
  }
  web::Router root_;
  std::unique_ptr<web::Server> server_;
  std::thread thread_;
};

TEST_F(StreamTest, PartsGoOutChunkedAndTheConnectionCarriesOn) {
  Client c(server_->Port());
  for (int n : {7, 1}) {
    c.Get("/parts/" + std::to_string(n));
    auto a = c.ReadChunked();
    ASSERT_TRUE(a.complete) << a.head;
    EXPECT_EQ(a.head.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_NE(a.head.find("Transfer-Encoding: chunked"), std::string::npos) << a.head;
    EXPECT_EQ(a.head.find("Content-Length"), std::string::npos) << a.head;
    EXPECT_NE(a.head.find("Content-Type: text/plain"), std::string::npos) << a.head;
    EXPECT_EQ(a.body, Parts(n)) << n;
  }
}

TEST_F(StreamTest, AnHTTP10ClientGetsTheBodyUntilTheClose) {
  Client c(server_->Port());
  c.Send("GET /parts/3 HTTP/1.0\r\n\r\n");
  std::string all = c.ReadAll();
  size_t hdr = all.find("\r\n\r\n");
  ASSERT_NE(hdr, std::string::npos) << all.substr(0, 200);
  EXPECT_EQ(all.substr(0, hdr).find("Transfer-Encoding"), std::string::npos);
  EXPECT_EQ(all.substr(hdr + 4), Parts(3));
}

TEST_F(StreamTest, AStreamThatFailsCutsTheAnswerAndTheServerGoesOn) {
  {
    Client c(server_->Port());
    c.Get("/cut");
    auto a = c.ReadChunked();
    EXPECT_FALSE(a.complete);
    EXPECT_EQ(a.body, std::string(300000, 'x'));
  }
  Client c(server_->Port());
  c.Get("/parts/2");
  auto a = c.ReadChunked();
  EXPECT_TRUE(a.complete);
  EXPECT_EQ(a.body, Parts(2));
}

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

TEST_F(StreamTest, ReadersThatStallStopTheStream) {
  // Clients that ask and then read nothing, with small receive buffers so that what they hold
  // is not what the figure measures.
  constexpr int kReaders = 8;
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < kReaders; ++i) {
    stalled.push_back(std::make_unique<Client>(server_->Port(), 10, nullptr, 64 * 1024));
    stalled.back()->Get("/endless");
  }
  // Making stops once every socket is full; wait until it has not moved for a while.
  size_t before = 0;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    size_t now = made_.load();
    if (now == before && now > 0) break;
    before = now;
  }
  EXPECT_EQ(made_.load(), before) << "the stream went on while no reader read";
  // Per reader: the part in hand, the socket's unsent bytes, the bytes in flight and the
  // client's buffer. Without the limit on unsent bytes the socket alone takes megabytes.
  const size_t per_reader = before / kReaders;
  EXPECT_LT(per_reader, 2u << 20) << per_reader;
  // A reader that goes on reading gets the stream again.
  char buf[65536];
  size_t got = 0;
  while (got < (4u << 20)) {
    ssize_t n = read(stalled[0]->fd(), buf, sizeof buf);
    ASSERT_GT(n, 0);
    got += size_t(n);
  }
  EXPECT_GT(made_.load(), before);
}

// A server with short time limits (each a different figure, so that which one closed a
// connection shows in when it closed) and a small connection cap.
class LimitsTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kHead = 400, kBody = 800, kIdle = 1200;
  static constexpr size_t kCap = 4;

  void SetUp() override {
    root_.Handle("POST", "/body", [](web::Response& w, web::Request& r) { w.Write(std::to_string(r.body.size())); });
    root_.Handle("GET", "/slow", [](web::Response& w, web::Request&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kIdle + 300));
      w.Write("late");
    });
    root_.Handle("POST", "/small", [](web::Response& w, web::Request&) { w.Write("ok"); }, {.max_body = 100});
    root_.Handle("GET", "/ws", [this](web::Response& w, web::Request& r) {
      auto ws = web::AcceptWebSocket(w, r, {});
      if (!ws) return;
      web::WebSocket* p = ws.get();
      ws->StartReading([p](web::WebSocket::Message& m) { p->AsyncWrite(m.data, false); }, [] {});
      std::lock_guard l(mu_);
      ws_ = ws;
    });
    root_.Use(web::HandOff());
    web::ServerOptions o;
    o.address = "127.0.0.1";
    o.io_threads = 2;
    o.header_timeout_ms = kHead;
    o.body_timeout_ms = kBody;
    o.idle_timeout_ms = kIdle;
    o.max_connections = kCap;
    server_ = std::make_unique<web::Server>(root_, o);
    ASSERT_EQ(server_->Listen(), "");
    thread_ = std::thread([this] { server_->Serve(); });
  }
  void TearDown() override {
    {
      std::lock_guard l(mu_);
      ws_.reset();
    }
    server_->Stop();
    thread_.join();
  }
  web::Router root_;
  std::unique_ptr<web::Server> server_;
  std::thread thread_;
  std::mutex mu_;
  std::shared_ptr<web::WebSocket> ws_;
};

// Reads until the peer closes; the response bytes seen on the way.
std::string ReadToClose(int fd) {
  std::string all;
  char buf[512];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) all.append(buf, size_t(n));
  return all;
}

TEST_F(LimitsTest, EachStepIsClosedAfterItsOwnLimit) {
  struct Case {
    const char* name;
    std::string first;     // sent at once
    const char* trickle;   // then sent one byte every 100 ms until the peer closes ("" none)
    uint32_t limit;        // the limit that must close it
    bool answered;         // whether an answer came before the close
  } cases[] = {
      {"slow head", "GET /x HTTP/1.1\r\n", "X-A: bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", kHead, false},
      {"silent new connection", "", "", kHead, false},
      {"stalled body", "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", "", kBody, false},
      {"idle keep-alive", "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\na", "", kIdle, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Client c(server_->Port(), 5);
    ASSERT_TRUE(c.ok());
    auto t0 = Clock::now();
    if (!k.first.empty()) c.Send(k.first);
    if (k.answered) {
      ASSERT_NE(c.ReadResponse().find(" 200 "), std::string::npos);
      t0 = Clock::now();
    }
    std::string got;
    if (*k.trickle) {
      for (const char* p = k.trickle; *p && SecondsSince(t0) < 3; ++p) {
        if (::send(c.fd(), p, 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
    got = ReadToClose(c.fd());
    double took = SecondsSince(t0);
    EXPECT_EQ(got, "");
    EXPECT_GE(took, k.limit / 1000.0 * 0.9);
    EXPECT_LT(took, k.limit / 1000.0 + 0.7);
  }
}

TEST_F(LimitsTest, WorkThatMovesOrIsTheServersOwnIsNotCutOff) {
  // A body that keeps coming, slower in total than the body limit.
  {
    Client c(server_->Port(), 5);
    c.Send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\n");
    for (int i = 0; i < 12; ++i) {
      c.Send("a");
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    EXPECT_NE(c.ReadResponse().find("\r\n\r\n12"), std::string::npos);
  }
  // A handler slower than every limit.
  {
    Client c(server_->Port(), 5);
    c.Get("/slow");
    EXPECT_NE(c.ReadResponse().find("late"), std::string::npos);
  }
  // A WebSocket left quiet past the idle limit is still open.
  {
    Client c(server_->Port(), 5);
    ASSERT_NE(c.Upgrade("/ws").find(" 101 "), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(kIdle + 400));
    c.SendText("still here");
    EXPECT_EQ(c.ReadFrame(), "still here");
  }
}

TEST_F(LimitsTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  std::vector<std::unique_ptr<Client>> held;
  for (size_t i = 0; i < kCap; ++i) {
    held.push_back(std::make_unique<Client>(server_->Port(), 5));
    held.back()->Send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\na");
    ASSERT_NE(held.back()->ReadResponse().find(" 200 "), std::string::npos);
  }
  Client extra(server_->Port(), 5);
  auto t0 = Clock::now();
  EXPECT_EQ(ReadToClose(extra.fd()), "");
  EXPECT_LT(SecondsSince(t0), kHead / 1000.0 / 2);  // closed, not timed out
  // The ones already open are still served; once one ends, a new one is served again.
  held[0]->Send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab");
  EXPECT_NE(held[0]->ReadResponse().find("\r\n\r\n2"), std::string::npos);
  held.pop_back();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Client again(server_->Port(), 5);
  again.Send("POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\na");
  EXPECT_NE(again.ReadResponse().find(" 200 "), std::string::npos);
}

TEST(AddressShare, OneAddressCannotTakeEverySlot) {
  web::Router root;
  root.Handle("GET", "/x", [](web::Response& w, web::Request&) { w.Write("ok"); });
  web::ServerOptions o;
  o.address = "127.0.0.1";
  o.io_threads = 2;
  o.max_connections = 6;
  o.max_connections_per_address = 2;
  web::Server server(root, o);
  ASSERT_EQ(server.Listen(), "");
  std::thread t([&] { server.Serve(); });
  auto served = [&](Client& c) {
    c.Get("/x");
    return c.ReadResponse().find("\r\n\r\nok") != std::string::npos;
  };
  {
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 2; ++i) {
      held.push_back(std::make_unique<Client>(server.Port(), 5, "127.0.0.1"));
      EXPECT_TRUE(served(*held.back())) << i;
    }
    // The address's third is closed at once; another address is served meanwhile.
    Client third(server.Port(), 5, "127.0.0.1");
    auto t0 = Clock::now();
    EXPECT_EQ(ReadToClose(third.fd()), "");
    EXPECT_LT(SecondsSince(t0), 1.0);  // closed, not timed out
    Client other(server.Port(), 5, "127.0.0.2");
    ASSERT_TRUE(other.ok());
    EXPECT_TRUE(served(other));
    // Once one of the address's connections ends, it gets a slot again.
    held.pop_back();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Client again(server.Port(), 5, "127.0.0.1");
    EXPECT_TRUE(served(again));
  }
  server.Stop();
  t.join();
}

TEST_F(LimitsTest, RouteBodyLimitIsCheckedBeforeTheBodyIsRead) {
  struct Case {
    size_t declared;
    const char* status;
  } cases[] = {{100, "200"}, {101, "413"}, {64u << 20, "413"}};
  for (const auto& k : cases) {
    Client c(server_->Port(), 5);
    c.Send("POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(k.declared) + "\r\n\r\n");
    if (k.declared <= 100) c.Send(std::string(k.declared, 'a'));
    // Only the head was sent for the refused ones: the answer comes without the body.
    EXPECT_EQ(c.ReadResponse().substr(9, 3), k.status) << k.declared;
  }
}

// A chain as the product's: a key check before the hand-off (its 401 is answered on the I/O
// thread), routes behind it that take their bodies whole, stream them, or admit only some
// callers; at most 5,000 body bytes held at once.
class HeadFirstTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.Use([](web::Handler next) -> web::Handler {
      return [next](web::Response& w, web::Request& r) {
        if (r.headers.Get("X-Key") != "k") {
          w.WriteHeader(401);
          w.Write("no key");
          return;
        }
        next(w, r);
      };
    });
    root_.Use(web::HandOff());
    root_.Handle("POST", "/body", [](web::Response& w, web::Request& r) { w.Write(std::to_string(r.body.size())); },
                 {.max_body = 4000});
    root_.Handle("GET", "/get", [](web::Response& w, web::Request&) { w.Write("got"); });
    web::RouteOptions admin{.max_body = 4000};
    admin.admit = [](web::Response& w, web::Request& r) {
      if (r.headers.Get("X-Role") != "admin") w.WriteHeader(403);
    };
    root_.Handle("POST", "/admin", [](web::Response& w, web::Request& r) { w.Write(std::to_string(r.body.size())); },
                 admin);
    // Reads the body in pieces of at most 1,000 bytes, up to ?stop bytes when given: answers
    // the bytes read and what `body` held.
    root_.Mount("/stream/", [](web::Response& w, web::Request& r) {
      size_t stop = r.Query("stop").empty() ? SIZE_MAX : std::stoul(r.Query("stop"));
      char piece[1000];
      size_t total = 0;
      long n = 0;
      while (total < stop && (n = r.ReadBody(piece, std::min(sizeof piece, stop - total))) > 0) total += size_t(n);
      w.Write(std::to_string(total) + " " + std::to_string(r.body.size()) + (n < 0 ? " broke" : ""));
    }, {.max_body = 1u << 20, .stream_body = true});
    web::ServerOptions o;
    o.address = "127.0.0.1";
    o.max_body = 1000;
    o.io_threads = 1;
    o.body_timeout_ms = 1000;
    o.max_buffered_bodies = 5000;
    Configure(o);
    server_ = std::make_unique<web::Server>(root_, o);
    ASSERT_EQ(server_->Listen(), "");
    thread_ = std::thread([this] { server_->Serve(); });
  }
  void TearDown() override {
    server_->Stop();
    thread_.join();
  }
  virtual void Configure(web::ServerOptions&) {}
  static std::string Post(const std::string& path, size_t declared, const std::string& fields = "X-Key: k\r\n") {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + fields + "Content-Length: " + std::to_string(declared) +
           "\r\n\r\n";
  }
  static std::string BodyOf(const std::string& a) { return a.substr(a.find("\r\n\r\n") + 4); }
  web::Router root_;
  std::unique_ptr<web::Server> server_;
  std::thread thread_;
};

TEST_F(HeadFirstTest, RefusalsAreAnsweredBeforeTheBodyAndEndTheConnection) {
  // Only the head is sent: each answer must come without the body, with the connection's end.
  struct Case {
    const char* name;
    std::string head;
    const char* status;
  } cases[] = {
      {"no key", Post("/body", 3000, ""), "401"},
      {"no key, asking to continue", Post("/body", 3000, "Expect: 100-continue\r\n"), "401"},
      {"no such path", Post("/nowhere", 900), "404"},
      {"no such method", Post("/get", 900), "405"},
      {"not admitted", Post("/admin", 3000, "X-Key: k\r\nX-Role: user\r\n"), "403"},
      {"over the route's limit", Post("/body", 4001), "413"},
      {"no key on a streaming route", Post("/stream/x", 500000, ""), "401"},
      {"chunked, no key", "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "401"},
  };
  for (const auto& k : cases) {
    Client c(server_->Port(), 5);
    c.Send(k.head);
    auto a = c.ReadResponse();
    EXPECT_EQ(a.substr(0, 12), std::string("HTTP/1.1 ") + k.status) << k.name << ": " << a;
    EXPECT_NE(a.find("Connection: close"), std::string::npos) << k.name << ": " << a;
    EXPECT_TRUE(c.PeerClosed()) << k.name;
  }
}

TEST_F(HeadFirstTest, AdmittedBodiesAreReadAndTheConnectionCarriesOn) {
  Client c(server_->Port(), 5);
  c.Send(Post("/body", 3000, "X-Key: k\r\nExpect: 100-continue\r\n"));
  EXPECT_EQ(c.ReadResponse().substr(0, 12), "HTTP/1.1 100");
  c.Send(std::string(3000, 'a'));
  EXPECT_EQ(BodyOf(c.ReadResponse()), "3000");
  c.Send(Post("/admin", 10, "X-Key: k\r\nX-Role: admin\r\n") + std::string(10, 'b'));
  EXPECT_EQ(BodyOf(c.ReadResponse()), "10");
  // A refused request with no body keeps the connection.
  c.Send("GET /get HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().substr(9, 3), "401");
  c.Send("GET /get HTTP/1.1\r\nHost: x\r\nX-Key: k\r\n\r\n");
  EXPECT_EQ(BodyOf(c.ReadResponse()), "got");
}

TEST_F(HeadFirstTest, AStreamingRouteReadsItsBodyInPiecesAsItArrives) {
  std::string body(300000, 'z');
  std::string chunked;
  for (size_t i = 0; i < body.size(); i += 70000) {
    size_t n = std::min<size_t>(70000, body.size() - i);
    char hex[16];
    snprintf(hex, sizeof hex, "%zx\r\n", n);
    chunked += hex + body.substr(i, n) + "\r\n";
  }
  chunked += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"by length", Post("/stream/x", body.size()) + body},
      {"chunked", "POST /stream/x HTTP/1.1\r\nHost: x\r\nX-Key: k\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked},
  };
  for (const auto& k : cases) {
    Client c(server_->Port(), 5);
    c.Send(k.request);
    auto a = c.ReadResponse();
    // Every byte, through the handler's small buffer, and nothing of it held in `body`.
    EXPECT_EQ(BodyOf(a), "300000 0") << k.name << ": " << a;
    c.Send("GET /get HTTP/1.1\r\nHost: x\r\nX-Key: k\r\n\r\n");
    EXPECT_EQ(BodyOf(c.ReadResponse()), "got") << k.name;
  }
}

TEST_F(HeadFirstTest, AStreamedBodyLeftUnreadOrCutOffEndsTheConnection) {
  {
    Client c(server_->Port(), 5);
    c.Send(Post("/stream/x?stop=2000", 100000) + std::string(5000, 'a'));
    auto a = c.ReadResponse();
    EXPECT_EQ(BodyOf(a), "2000 0") << a;
    EXPECT_NE(a.find("Connection: close"), std::string::npos) << a;
    EXPECT_TRUE(c.PeerClosed());
  }
  {
    // The client stops sending: the read fails after the body limit, the handler still answers.
    Client c(server_->Port(), 5);
    c.Send(Post("/stream/x", 100000) + std::string(1500, 'a'));
    auto a = c.ReadResponse();
    EXPECT_EQ(BodyOf(a), "1500 0 broke") << a;
    EXPECT_TRUE(c.PeerClosed());
  }
}

TEST_F(HeadFirstTest, BodiesHeldAtOnceAreBounded) {
  // The first holds 3,000 of the 5,000 bytes while its body is on the way.
  Client first(server_->Port(), 5);
  first.Send(Post("/body", 3000) + std::string(100, 'a'));
  struct Case {
    const char* name;
    std::string request;
    const char* status;
  } cases[] = {
      {"a second of 3,000", Post("/body", 3000), "503"},
      {"a second of 2,000", Post("/body", 2000) + std::string(2000, 'b'), "200"},
      {"a chunked one that outgrows the rest",
       "POST /body HTTP/1.1\r\nHost: x\r\nX-Key: k\r\nTransfer-Encoding: chunked\r\n\r\nbb8\r\n" + std::string(3000, 'c') +
           "\r\n0\r\n\r\n",
       "503"},
      {"a streamed one, which holds nothing", Post("/stream/x", 50000) + std::string(50000, 'd'), "200"},
  };
  // The first one's share is taken once its head is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (const auto& k : cases) {
    Client c(server_->Port(), 5);
    c.Send(k.request);
    EXPECT_EQ(c.ReadResponse().substr(9, 3), k.status) << k.name;
  }
  first.Send(std::string(2900, 'a'));
  EXPECT_EQ(BodyOf(first.ReadResponse()), "3000");
  // Given back when the request is done.
  Client again(server_->Port(), 5);
  again.Send(Post("/body", 4000) + std::string(4000, 'e'));
  EXPECT_EQ(BodyOf(again.ReadResponse()), "4000");
}

// What the server shares among its clients: the body budget's shares, the places of streamed
// bodies, the room of unfinished heads. The client a request names in X-User is the one that
// the chain found; none: a request of no known client.
class SharesTest : public HeadFirstTest {
 protected:
  void Configure(web::ServerOptions& o) override {
    o.max_buffered_bodies = 6000;
    o.max_buffered_bodies_per_address = 4000;
    o.max_anonymous_bodies = 3000;
    o.max_anonymous_bodies_per_address = 2000;
    o.max_streamed_bodies = 3;
    o.max_streamed_bodies_per_address = 2;
    o.max_streamed_bodies_per_client = 1;
    o.max_buffered_heads = 400 << 10;
    o.max_buffered_heads_per_address = 300 << 10;
    o.body_timeout_ms = 20000;
    o.min_body_rate = 0;
    o.client_of = [](const web::Request& r) { return r.headers.Get("X-User"); };
  }
  // Sends `request` from `from` and gives the status of the answer, "" while none came within a
  // second (the request is held); the connection is kept in `held_`.
  std::string Try(const char* from, const std::string& request) {
    held_.push_back(std::make_unique<Client>(server_->Port(), 1, from));
    Client& c = *held_.back();
    EXPECT_TRUE(c.ok()) << from;
    ::send(c.fd(), request.data(), request.size(), MSG_NOSIGNAL);
    std::string a = c.ReadResponse();
    return a.size() >= 12 ? a.substr(9, 3) : "";
  }
  static std::string As(const char* user) {
    return std::string("X-Key: k\r\n") + (*user ? std::string("X-User: ") + user + "\r\n" : "");
  }
  void TearDown() override {
    held_.clear();  // the handlers that wait for streamed bodies see them end
    HeadFirstTest::TearDown();
  }
  std::vector<std::unique_ptr<Client>> held_;
};

TEST_F(SharesTest, BodiesOfOneAddressOrOfNoKnownClientHoldOnlyTheirShare) {
  struct Case {
    const char* name;
    const char* from;
    size_t declared;
    const char* user;
    const char* status;  // "": held, waiting for its body
  } cases[] = {
      {"no known client", "127.0.0.1", 2000, "", ""},
      {"no known client, the same address, past its share", "127.0.0.1", 100, "", "503"},
      {"no known client elsewhere, past their share", "127.0.0.2", 1500, "", "503"},
      {"no known client elsewhere, within it", "127.0.0.2", 1000, "", ""},
      {"a known client, past its address's share", "127.0.0.1", 2500, "u", "503"},
      {"a known client within it", "127.0.0.1", 2000, "u", ""},
      {"past the bound", "127.0.0.3", 1500, "v", "503"},
  };
  std::vector<std::pair<Client*, size_t>> waiting;
  for (const auto& k : cases) {
    EXPECT_EQ(Try(k.from, Post("/body", k.declared, As(k.user))), k.status) << k.name;
    if (!*k.status) waiting.emplace_back(held_.back().get(), k.declared);
  }
  for (auto [c, n] : waiting) {
    c->Send(std::string(n, 'a'));
    EXPECT_EQ(BodyOf(c->ReadResponse()), std::to_string(n));
  }
  // Given back once done.
  EXPECT_EQ(Try("127.0.0.1", Post("/body", 2000, As("")) + std::string(2000, 'b')), "200");
}

TEST_F(SharesTest, StreamedBodiesHavePlacesPerClientPerAddressAndInAll) {
  struct Case {
    const char* name;
    const char* from;
    const char* user;
    const char* status;
  } cases[] = {
      {"a first", "127.0.0.1", "u1", ""},
      {"the same client again", "127.0.0.1", "u1", "503"},
      {"another client", "127.0.0.1", "u2", ""},
      {"past the address's share", "127.0.0.1", "u3", "503"},
      {"from another address", "127.0.0.2", "u3", ""},
      {"past the bound", "127.0.0.2", "u4", "503"},
  };
  for (const auto& k : cases)
    EXPECT_EQ(Try(k.from, Post("/stream/x", 100000, As(k.user)) + "abc"), k.status) << k.name;
  // One that ends gives its place back.
  held_.front().reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Try("127.0.0.2", Post("/stream/x", 100000, As("u4")) + "abc"), "");
}

TEST_F(SharesTest, UnfinishedHeadsHoldOnlyTheirShareOfRoom) {
  // A head of 150 KiB that does not end.
  std::string large = "GET /get HTTP/1.1\r\nHost: x\r\nX-Key: k";
  for (int i = 0; i < 3; ++i) large += "\r\nX-Big: " + std::string(50 << 10, 'q');
  EXPECT_EQ(Try("127.0.0.1", large), "");
  EXPECT_EQ(Try("127.0.0.1", large), "503") << "past the address's share";
  EXPECT_EQ(Try("127.0.0.2", large), "");
  EXPECT_EQ(Try("127.0.0.3", large), "503") << "past the bound";
  // Room is given back when a connection ends, and when a head is read.
  held_[0].reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(Try("127.0.0.3", large), "");
  held_.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Try("127.0.0.1", large + "\r\n\r\n"), "200") << i;
}

// Bodies must keep coming at the least rate once the grace after their first read is over.
class PaceTest : public HeadFirstTest {
 protected:
  void Configure(web::ServerOptions& o) override {
    o.body_timeout_ms = 3000;
    o.min_body_rate = 1000;
    o.body_rate_grace_ms = 300;
  }
};

TEST_F(PaceTest, BodiesThatTrickleAreEndedAndBodiesThatMoveArrive) {
  struct Case {
    const char* name;
    std::string head;
    size_t piece;  // bytes every 100 ms
    std::string answer;  // "" : closed without one
  } cases[] = {
      {"a whole body, trickling", Post("/body", 4000), 10, ""},
      {"a streamed body, trickling", Post("/stream/x", 4000), 10, " broke"},
      {"a whole body at pace", Post("/body", 4000), 500, "4000"},
      {"a streamed body at pace", Post("/stream/x", 4000), 500, "4000 0"},
  };
  for (const auto& k : cases) {
    Client c(server_->Port(), 5);
    c.Send(k.head);
    auto start = std::chrono::steady_clock::now();
    for (size_t sent = 0; sent < 4000; sent += k.piece) {
      std::string piece(k.piece, 'p');
      if (::send(c.fd(), piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      pollfd p{c.fd(), POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) break;  // answered or closed
    }
    std::string a = c.ReadResponse();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (k.answer.empty()) {
      EXPECT_EQ(a, "") << k.name;
    } else {
      std::string body = a.empty() ? "" : BodyOf(a);
      EXPECT_TRUE(body.size() >= k.answer.size() && body.compare(body.size() - k.answer.size(), k.answer.size(), k.answer) == 0)
          << k.name << ": " << a;
    }
    // A trickle is ended long before its pieces would all have been sent (40 s), each in time
    // for the body time limit; the bound leaves room for a loaded machine.
    if (k.piece == 10) {
      EXPECT_LT(secs, 10.0) << k.name;
    }
  }
}

TEST_F(HeadFirstTest, FieldsTooLargeToKeepAre431) {
  for (size_t size : {70u << 10, 100u << 10, 400u << 10, 2u << 20}) {
    Client c(server_->Port(), 5);
    c.Send("GET /get HTTP/1.1\r\nHost: x\r\nX-Key: k\r\nX-Big: " + std::string(size, 'q') + "\r\n\r\n");
    EXPECT_EQ(c.ReadResponse().substr(0, 12), "HTTP/1.1 431") << size;
  }
}

// Out of descriptors: the server runs in a process of its own with a low RLIMIT_NOFILE and is
// filled with connections until accepting fails. It must not spin meanwhile, must not fail (a
// sanitizer report ends it), and must serve again once connections end.
long CPUTicks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  std::istringstream rest(s.substr(s.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

TEST(ServerDescriptors, AcceptPausesWhenOutOfDescriptorsAndRecovers) {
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
    close(out[1]);
    close(err[1]);
    execl(STARVED_SERVER, STARVED_SERVER, "96", nullptr);
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  std::string first;
  for (char ch; read(out[0], &ch, 1) == 1 && ch != '\n';) first += ch;
  close(out[0]);
  auto errors = [&] {
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
    close(err[0]);
    return text;
  };
  if (first.rfind("port ", 0) != 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    FAIL() << first << errors();
  }
  uint16_t port = uint16_t(std::stoi(first.substr(5)));

  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 150; ++i) {
    held.push_back(std::make_unique<Client>(port, 2));
    held.back()->Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long t0 = CPUTicks(pid);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  long used = CPUTicks(pid) - t0;
  long hz = sysconf(_SC_CLK_TCK);
  // One loop retrying accept without a pause would burn a whole CPU (2 s of ticks); paused
  // loops use next to nothing. A quarter of a CPU leaves room for a loaded machine.
  EXPECT_LT(used, hz / 2) << "CPU ticks over 2 s while out of descriptors (8 loops)";
  // Some of them were never accepted: their request had no answer.
  held.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Client c(port, 5);
  c.Get("/x");
  EXPECT_NE(c.ReadResponse().find("\r\n\r\nok"), std::string::npos);
  // Still running: it has not died on the way.
  int st = 0;
  EXPECT_EQ(waitpid(pid, &st, WNOHANG), 0) << "exit status " << st;
  kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
  std::string text = errors();
  EXPECT_NE(text.find("pausing accepts until descriptors are free"), std::string::npos) << text;
  EXPECT_NE(text.find("accepting again"), std::string::npos) << text;
  EXPECT_EQ(text.find("runtime error"), std::string::npos) << text;
  EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
}

}  // namespace
