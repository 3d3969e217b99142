// The curl transport against a loopback peer that misbehaves: answers longer than the cap, in
// one declared length or endlessly chunked, end the exchange unread; a body written to a file
// is not bounded.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stop_token>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "aws/http.hpp"

namespace aws {
namespace {

// Serves each connection with `answer`, which writes through `send` until it returns false
// (the client hung up); `before`, when given, first reads what it wants of the request's body
// from the connection.
class Peer {
 public:
  using Writer = std::function<void(const std::function<bool(const std::string&)>& send)>;
  explicit Peer(Writer answer, std::function<void(int fd)> before = nullptr)
      : answer_(std::move(answer)), before_(std::move(before)) {
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
    int small = 16 << 10;  // a slow reader's window stays small
    setsockopt(lfd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(lfd_, 4);
    th_ = std::thread([this] {
      for (;;) {
        int fd = accept(lfd_, nullptr, nullptr);
        if (fd < 0 || stop_) {
          if (fd >= 0) close(fd);
          return;
        }
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = read(fd, buf, sizeof buf);
          if (n <= 0) break;
          head.append(buf, static_cast<size_t>(n));
        }
        if (before_) before_(fd);
        answer_([fd](const std::string& bytes) {
          return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
        });
        close(fd);
      }
    });
  }
  ~Peer() {
    stop_ = true;
    shutdown(lfd_, SHUT_RDWR);
    close(lfd_);
    th_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  Writer answer_;
  std::function<void(int)> before_;
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

Peer::Writer Declared(int status, unsigned long long length, size_t sent) {
  return [=](const auto& send) {
    if (!send("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n"))
      return;
    std::string chunk(std::min<size_t>(sent, 65536), 'x');
    for (size_t done = 0; done < sent && send(chunk); done += chunk.size()) {
    }
  };
}

Peer::Writer Endless(int status) {
  return [=](const auto& send) {
    if (!send("HTTP/1.1 " + std::to_string(status) + " X\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
    std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
    while (send(chunk)) {
    }
  };
}

TEST(CurlTransport, AnswersPastTheCapEndTheExchangeUnread) {
  constexpr size_t kCap = 1 << 20;
  struct Case {
    const char* name;
    Peer::Writer peer;
    bool to_file;
    bool too_large;
    size_t body;
  };
  const Case cases[] = {
      {"a declared 1.5 GB answer", Declared(200, 1500ull << 20, 4 << 20), false, true, 0},
      {"an endless chunked answer", Endless(200), false, true, 0},
      {"an endless error answer", Endless(500), false, true, 0},
      {"an endless error answer of a download", Endless(503), true, true, 0},
      {"an answer of the cap", Declared(200, kCap, kCap), false, false, kCap},
      {"a download longer than the cap", Declared(200, 3 * kCap, 3 * kCap), true, false, 0},
  };
  std::string file = ::testing::TempDir() + "/aws-transport-object";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.peer);
    TransportOptions o;
    o.max_answer_bytes = kCap;
    o.total_timeout = std::chrono::seconds(30);
    HttpRequest req;
    req.url = peer.Url();
    if (c.to_file) req.response_file = file;
    auto [res, err] = MakeCurlTransport(o)->Send(req);
    ASSERT_EQ(err.As<AnswerTooLarge>() != nullptr, c.too_large) << err.Text();
    if (c.too_large) {
      EXPECT_NE(err.Text().find("longer than 1048576 bytes"), std::string::npos) << err.Text();
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(res.body.size(), c.body);
    if (c.to_file) EXPECT_EQ(std::filesystem::file_size(file), 3 * kCap);
  }
  std::remove(file.c_str());
}

TEST(CurlTransport, AnAttemptEndsAtItsOwnBound) {
  Peer peer([](const auto& send) {
    send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::seconds(2));
  });
  HttpRequest req;
  req.url = peer.Url();
  req.timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto [res, err] = MakeCurlTransport()->Send(req);
  const auto* tf = err.As<TransportFailure>();
  ASSERT_NE(tf, nullptr) << err.Text();
  EXPECT_TRUE(tf->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// The head at once, then the body of a declared `length` at `rate` bytes/s until the client
// hangs up.
Peer::Writer Trickled(unsigned long long length, int rate) {
  return [=](const auto& send) {
    if (!send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n")) return;
    for (unsigned long long i = 0; i < length && send(" "); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1000 / rate));
  };
}

// Reads the request's body at `rate` bytes/s, up to `limit` seconds.
std::function<void(int)> SlowReader(size_t rate, int limit) {
  return [=](int fd) {
    std::vector<char> buf(rate / 10);
    for (int i = 0; i < limit * 10; ++i) {
      if (read(fd, buf.data(), buf.size()) <= 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  };
}

// Reads what is left of a small request body: whatever comes until 200 ms pass without more.
void ReadBody(int fd) {
  char buf[65536];
  for (pollfd p{fd, POLLIN, 0}; poll(&p, 1, 200) > 0;)
    if (read(fd, buf, sizeof buf) <= 0) return;
}

TEST(CurlTransport, StreamedTransfersEndAtTheirRateAndAnswerBounds) {
  using namespace std::chrono_literals;
  const std::string upload = ::testing::TempDir() + "/aws-transport-upload";
  {
    std::ofstream f(upload, std::ios::binary);
    std::string mib(1 << 20, 'u');
    for (int i = 0; i < 32; ++i) f << mib;
  }
  const std::string download = ::testing::TempDir() + "/aws-transport-download";
  struct Case {
    const char* name;
    Peer::Writer answer;
    std::function<void(int)> before;
    bool upload_file;
    bool to_file;
    bool ok;
    std::chrono::milliseconds at_least, at_most;
  };
  // Every case: the answer's bound 1 s, the slowest rate 16 MiB/s.
  const Case cases[] = {
      // 32 MiB read at 1 MiB/s would take 32 s: the whole transfer ends at 1 s + 32 MiB / rate.
      {"a peer that reads the body slowly", Declared(200, 0, 0), SlowReader(1 << 20, 4), true, false, false, 2500ms, 10s},
      // The body is sent, the answer comes at 10 bytes/s: it ends 1 s after the body.
      {"an upload's answer trickled", Trickled(1000, 10), ReadBody, false, false, false, 900ms, 5s},
      {"a download trickled", Trickled(1000, 10), ReadBody, false, true, false, 900ms, 5s},
      {"a download faster than the rate", Declared(200, 64u << 20, 64u << 20), ReadBody, false, true, true, 0ms, 20s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.answer, c.before);
    TransportOptions o;
    o.total_timeout = 0ms;
    HttpRequest req;
    req.method = "PUT";
    req.url = peer.Url();
    if (c.upload_file) {
      req.body_file = upload;
      req.body_length = 32u << 20;
    } else {
      req.body = "small body";
    }
    if (c.to_file) {
      req.method = "GET";
      req.response_file = download;
    }
    req.answer_timeout = 1s;
    req.min_rate = 16u << 20;
    auto start = std::chrono::steady_clock::now();
    auto [res, err] = MakeCurlTransport(o)->Send(req);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, c.at_least);
    EXPECT_LE(took, c.at_most);
    if (c.ok) {
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    const auto* tf = err.As<TransportFailure>();
    ASSERT_NE(tf, nullptr) << err.Text();
    EXPECT_TRUE(tf->timed_out) << err.Text();
    EXPECT_FALSE(std::filesystem::exists(download));
  }
  std::remove(upload.c_str());
  std::remove(download.c_str());
}

TEST(CurlTransport, AStopEndsTheExchangeAtOnce) {
  using namespace std::chrono_literals;
  Peer peer([](const auto& send) {
    send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
    std::this_thread::sleep_for(3s);
  });
  std::stop_source stop;
  HttpRequest req;
  req.url = peer.Url();
  req.stop = stop.get_token();
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto [res, err] = MakeCurlTransport()->Send(req);
  stopper.join();
  const auto* tf = err.As<TransportFailure>();
  ASSERT_NE(tf, nullptr) << err.Text();
  EXPECT_TRUE(tf->stopped);
  EXPECT_FALSE(tf->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

}  // namespace
}  // namespace aws
