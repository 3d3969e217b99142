#include "curl/curl.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace curl {
namespace {

// Accepts one connection on a loopback port, keeps the request head and answers `answer`.
class OneShotServer {
 public:
  explicit OneShotServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      while (head_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head_.append(buf, static_cast<size_t>(n));
      }
      (void)!::write(c, answer_.data(), answer_.size());
      ::close(c);
    });
  }
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }
  const std::string& head() {
    if (thread_.joinable()) thread_.join();
    return head_;
  }

 private:
  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::string head_;
  std::thread thread_;
};

TEST(CurlEasy, SendsTheHeadersAndReadsTheStatus) {
  OneShotServer srv("HTTP/1.1 418 I'm a teapot\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  Easy c;
  ASSERT_TRUE(c);
  c.Start(srv.url());
  c.AddHeader("X-One: 1");
  c.AddHeader("Accept:");  // removes the header libcurl sends on its own
  ASSERT_EQ(c.Perform(), CURLE_OK);
  EXPECT_EQ(c.Status(), 418);
  EXPECT_NE(srv.head().find("X-One: 1\r\n"), std::string::npos) << srv.head();
  EXPECT_EQ(srv.head().find("Accept:"), std::string::npos) << srv.head();
}

TEST(CurlEasy, FailuresAreWorded) {
  struct Case {
    std::string url;
    CURLcode want;
    std::string words;  // part of Why's text
  } cases[] = {
      // Only http and https: a file URL is never read.
      {"file:///etc/passwd", CURLE_UNSUPPORTED_PROTOCOL, "file"},
      // A closed port: libcurl's detailed message names the address.
      {"http://127.0.0.1:1/", CURLE_COULDNT_CONNECT, "127.0.0.1"},
  };
  for (const auto& k : cases) {
    Easy c;
    ASSERT_TRUE(c);
    c.Start(k.url);
    CURLcode rc = c.Perform();
    EXPECT_EQ(rc, k.want) << k.url;
    EXPECT_NE(c.Why(rc).find(k.words), std::string::npos) << k.url << ": " << c.Why(rc);
    EXPECT_EQ(c.Status(), 0) << k.url;
  }
}

}  // namespace
}  // namespace curl
