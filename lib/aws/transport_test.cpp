// The curl transport against a loopback peer that misbehaves: answers longer than the cap, in
// one declared length or endlessly chunked, end the exchange unread; a body written to a file
// is not bounded.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "aws/http.hpp"

namespace aws {
namespace {

// Serves each connection with `answer`, which writes through `send` until it returns false
// (the client hung up).
class Peer {
 public:
  using Writer = std::function<void(const std::function<bool(const std::string&)>& send)>;
  explicit Peer(Writer answer) : answer_(std::move(answer)) {
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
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

}  // namespace
}  // namespace aws
