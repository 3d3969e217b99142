// A plain-socket HTTP and WebSocket client for the tests of the server.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace webtest {

class Client {
 public:
  // `from`: the loopback address the connection comes from (127.0.0.1 unless told);
  // `rcvbuf`: a receive buffer of that size instead of the system's.
  explicit Client(uint16_t port, int timeout_s = 10, const char* from = nullptr, int rcvbuf = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (from) {
      sockaddr_in f{};
      f.sin_family = AF_INET;
      inet_pton(AF_INET, from, &f.sin_addr);
      ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&f), sizeof f) == 0;
      if (!ok_) return;
    }
    if (rcvbuf) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{timeout_s, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return ok_; }
  int fd() const { return fd_; }
  // A server that closed (or died) is a failed send, not a SIGPIPE that ends the whole test.
  void Send(const std::string& s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
  void Get(const std::string& path) { Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"); }

  // One response: the header and as many body bytes as Content-Length says (none for HEAD),
  // or what came until the peer closed.
  std::string ReadResponse(bool head = false) {
    std::string data = std::move(pending_);
    pending_.clear();
    char buf[4096];
    for (;;) {
      size_t hdr = data.find("\r\n\r\n");
      if (hdr != std::string::npos) {
        size_t cl = 0;
        auto p = data.find("Content-Length: ");
        if (p != std::string::npos && p < hdr) cl = std::stoul(data.substr(p + 16, 20));
        if (head) cl = 0;
        if (data.size() >= hdr + 4 + cl) {
          std::string out = data.substr(0, hdr + 4 + cl);
          pending_ = data.substr(hdr + 4 + cl);
          return out;
        }
      }
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return data;
      data.append(buf, size_t(n));
    }
  }
  // One response whose body comes in chunks: the head, and the body decoded; `complete` tells
  // whether the last chunk came (else the peer closed first).
  struct Chunked {
    std::string head, body;
    bool complete = false;
  };
  Chunked ReadChunked() {
    Chunked out;
    std::string data = std::move(pending_);
    pending_.clear();
    char buf[65536];
    auto more = [&] {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, size_t(n));
      return true;
    };
    size_t hdr;
    while ((hdr = data.find("\r\n\r\n")) == std::string::npos)
      if (!more()) return out;
    out.head = data.substr(0, hdr + 4);
    size_t at = hdr + 4;
    for (;;) {
      size_t eol;
      while ((eol = data.find("\r\n", at)) == std::string::npos)
        if (!more()) return out;
      size_t len = std::stoul(data.substr(at, eol - at), nullptr, 16);
      while (data.size() < eol + 2 + len + 2)
        if (!more()) return out;
      if (len == 0) {
        out.complete = true;
        pending_ = data.substr(eol + 4);
        return out;
      }
      out.body.append(data, eol + 2, len);
      at = eol + 2 + len + 2;
    }
  }
  // Everything until the peer closes.
  std::string ReadAll() {
    std::string data = std::move(pending_);
    pending_.clear();
    char buf[65536];
    for (ssize_t n; (n = read(fd_, buf, sizeof buf)) > 0;) data.append(buf, size_t(n));
    return data;
  }
  bool PeerClosed() {
    char c;
    return read(fd_, &c, 1) == 0;
  }

  // WebSocket: the handshake (the response's head is returned), then frames.
  std::string Upgrade(const std::string& path) {
    Send("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    return ReadResponse(true);
  }
  // One masked text frame of up to 125 bytes (a client's frames are masked).
  void SendText(const std::string& s) {
    std::string f;
    f += char(0x81);
    f += char(0x80 | s.size());
    const char mask[4] = {1, 2, 3, 4};
    f.append(mask, 4);
    for (size_t i = 0; i < s.size(); ++i) f += char(s[i] ^ mask[i % 4]);
    Send(f);
  }
  // The payload of the next frame of up to 125 bytes; "" when none came.
  std::string ReadFrame() {
    std::string data = std::move(pending_);
    pending_.clear();
    char buf[256];
    while (data.size() < 2 || data.size() < 2 + size_t(data[1] & 0x7f)) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return "";
      data.append(buf, size_t(n));
    }
    size_t len = size_t(data[1] & 0x7f);
    pending_ = data.substr(2 + len);
    return data.substr(2, len);
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string pending_;
};

}  // namespace webtest
