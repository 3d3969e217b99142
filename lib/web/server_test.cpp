// The server over real loopback connections, spoken to with plain sockets.
#include <gtest/gtest.h>

#include <string>
#include <thread>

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

TEST_F(ServerTest, GarbageGets400) {
  Client c(server_->Port());
  c.Send("NOT HTTP AT ALL\r\n\r\n");
  EXPECT_EQ(c.ReadResponse().substr(9, 3), "400");
}

}  // namespace
