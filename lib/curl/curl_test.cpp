#include "curl/curl.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// Answers every request on a loopback port with `answer`, on as many connections as clients open
// and for as long as they keep them; keeps the request heads and counts the connections.
class KeepAliveServer {
 public:
  explicit KeepAliveServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepting_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::lock_guard<std::mutex> g(mu_);
        conns_.push_back(c);
        serving_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~KeepAliveServer() {
    ::shutdown(fd_, SHUT_RDWR);
    accepting_.join();
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : serving_) t.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
  }
  std::string url(const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + "/x";
  }
  std::vector<std::string> heads() {
    std::lock_guard<std::mutex> g(mu_);
    return heads_;
  }
  size_t connections() {
    std::lock_guard<std::mutex> g(mu_);
    return conns_.size();
  }

 private:
  void serve(int c) {
    std::string in;
    char buf[4096];
    for (;;) {
      size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      std::string head = in.substr(0, end + 4);
      in.erase(0, end + 4);
      size_t length = 0;
      if (size_t at = head.find("Content-Length: "); at != std::string::npos)
        length = std::stoul(head.substr(at + 16));
      while (in.size() < length) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      in.erase(0, length);  // the body is not kept
      {
        std::lock_guard<std::mutex> g(mu_);
        heads_.push_back(head);
      }
      if (::write(c, answer_.data(), answer_.size()) < 0) return;
    }
  }

  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::string> heads_;
  std::vector<std::thread> serving_;
  std::thread accepting_;
};

const char* kOK = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

bool has(const std::string& head, const std::string& line) { return head.find(line + "\r\n") != std::string::npos; }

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

// A handle that serves call after call: nothing of one call (headers, method, body) rides on the
// next once its headers are cleared or the handle is reset.
TEST(CurlEasy, NothingOfACallRidesOnTheNext) {
  KeepAliveServer srv(kOK);
  Easy c;
  ASSERT_TRUE(c);
  c.Start(srv.url());
  c.AddHeader("X-First: 1");
  ASSERT_EQ(c.Perform(), CURLE_OK);
  c.ClearHeaders();
  c.AddHeader("X-Second: 2");
  ASSERT_EQ(c.Perform(), CURLE_OK);

  c.Start(srv.url());
  curl_easy_setopt(c.get(), CURLOPT_CUSTOMREQUEST, "DELETE");
  curl_easy_setopt(c.get(), CURLOPT_COPYPOSTFIELDS, "secret");
  ASSERT_EQ(c.Perform(), CURLE_OK);
  c.Reset();
  c.Start(srv.url());
  ASSERT_EQ(c.Perform(), CURLE_OK);
  EXPECT_EQ(c.Status(), 200);

  auto heads = srv.heads();
  ASSERT_EQ(heads.size(), 4u);
  EXPECT_TRUE(has(heads[0], "X-First: 1")) << heads[0];
  EXPECT_TRUE(has(heads[1], "X-Second: 2")) << heads[1];
  EXPECT_FALSE(has(heads[1], "X-First: 1")) << heads[1];
  EXPECT_EQ(heads[2].rfind("DELETE /x ", 0), 0u) << heads[2];
  EXPECT_TRUE(has(heads[2], "X-Second: 2")) << heads[2];  // headers stay until cleared
  EXPECT_EQ(heads[3].rfind("GET /x ", 0), 0u) << heads[3];
  EXPECT_FALSE(has(heads[3], "X-Second: 2")) << heads[3];
  EXPECT_FALSE(has(heads[3], "Content-Length: 6")) << heads[3];
  EXPECT_EQ(srv.connections(), 1u);  // the reset kept the open connection
}

// Handles that share the name cache still open connections of their own: a connection pool
// used from several threads at once loses connections or hands one to two handles.
TEST(CurlEasy, SharedNamesShareNoConnections) {
  KeepAliveServer srv(kOK);
  Easy a, b;
  ASSERT_TRUE(a && b);
  for (Easy* e : {&a, &a, &b, &b}) {
    e->ShareNames();
    e->Start(srv.url("localhost"));
    ASSERT_EQ(e->Perform(), CURLE_OK) << e->Why(CURLE_OK);
  }
  EXPECT_EQ(srv.heads().size(), 4u);
  EXPECT_EQ(srv.connections(), 2u);  // one per handle, each reused by its own second call
}

TEST(CurlEasy, EachHandleKeepsItsOwnCookies) {
  KeepAliveServer srv("HTTP/1.1 200 OK\r\nSet-Cookie: s=abc; Path=/x; HttpOnly\r\nContent-Length: 0\r\n\r\n");
  KeepAliveServer quiet(kOK);
  Easy a, b;
  ASSERT_TRUE(a && b);
  a.UseOwnCookies();
  a.Start(srv.url("localhost"));
  ASSERT_EQ(a.Perform(), CURLE_OK);
  auto jar = a.Cookies();
  ASSERT_EQ(jar.size(), 1u);
  EXPECT_EQ(jar[0].domain, "localhost");
  EXPECT_FALSE(jar[0].subdomains);
  EXPECT_EQ(jar[0].path, "/x");
  EXPECT_FALSE(jar[0].secure);
  EXPECT_EQ(jar[0].expires, 0);
  EXPECT_EQ(jar[0].name, "s");
  EXPECT_EQ(jar[0].value, "abc");
  EXPECT_TRUE(jar[0].httpOnly);

  b.UseOwnCookies();
  b.AddCookie(Cookie{.domain = "localhost", .path = "/", .name = "mine", .value = "1"});
  for (Easy* e : {&a, &b}) {
    e->Start(quiet.url("localhost"));
    ASSERT_EQ(e->Perform(), CURLE_OK);
  }
  a.Reset();
  EXPECT_TRUE(a.Cookies().empty());
  a.UseOwnCookies();
  a.Start(quiet.url("localhost"));
  ASSERT_EQ(a.Perform(), CURLE_OK);

  auto heads = quiet.heads();
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_TRUE(has(heads[0], "Cookie: s=abc")) << heads[0];
  EXPECT_TRUE(has(heads[1], "Cookie: mine=1")) << heads[1];  // b's, and not a's
  EXPECT_EQ(heads[2].find("Cookie:"), std::string::npos) << heads[2];
}

// A cookie put in the store comes back as it went in, whatever its fields hold.
TEST(CurlEasy, AddedCookiesReadBackWhole) {
  const Cookie cases[] = {
      {.domain = "localhost", .path = "/api", .name = "plain", .value = "v"},
      {.domain = "example.test", .subdomains = true, .path = "/", .secure = true, .expires = 4102444800,
       .name = "wide", .value = "a b", .httpOnly = true},
      {.domain = "localhost", .path = "/", .name = "empty", .value = ""},
  };
  for (const auto& want : cases) {
    Easy c;
    ASSERT_TRUE(c);
    c.UseOwnCookies();
    c.AddCookie(want);
    auto got = c.Cookies();
    ASSERT_EQ(got.size(), 1u) << want.name;
    EXPECT_EQ(got[0].domain, want.domain) << want.name;
    EXPECT_EQ(got[0].subdomains, want.subdomains) << want.name;
    EXPECT_EQ(got[0].path, want.path) << want.name;
    EXPECT_EQ(got[0].secure, want.secure) << want.name;
    EXPECT_EQ(got[0].expires, want.expires) << want.name;
    EXPECT_EQ(got[0].name, want.name);
    EXPECT_EQ(got[0].value, want.value) << want.name;
    EXPECT_EQ(got[0].httpOnly, want.httpOnly) << want.name;
  }
}

}  // namespace
}  // namespace curl
