// The HTTP side of the benchmarks' baseline servers: Beast over blocking sockets, one request per
// connection answered with "Connection: close". Each of `threads` threads owns one lister (its
// database connection and prepared statements), waits in accept(2) on the one listening socket
// (whichever is free takes the next connection) and answers GET `path` with the lister's body.
//
//   ServeClosing<Lister>(port, threads, "/api/users", [&] { return Lister(args); });
#pragma once

#include <mysql.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "web/web.hpp"

namespace bench {

namespace closing_detail {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Answers one request: the lister's body (`bool Body(std::string&)`) for GET `path`, else 404.
template <class Lister>
void Serve(tcp::socket& s, Lister& db, std::string_view path) {
  boost::beast::flat_buffer buf;
  http::request<http::string_body> req;
  boost::system::error_code ec;
  http::read(s, buf, req, ec);
  if (ec) return;
  http::response<http::string_body> res;
  res.version(11);
  if (req.method() == http::verb::get && req.target() == path) {
    res.result(db.Body(res.body()) ? http::status::ok : http::status::internal_server_error);
  } else {
    res.result(http::status::not_found);
  }
  res.set(http::field::date, web::HttpDate());
  res.set(http::field::content_type, "application/json");
  res.keep_alive(false);
  res.prepare_payload();
  http::write(s, res, ec);
  s.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace closing_detail

// Listens on 127.0.0.1:`port`, prints "listening on ..." once every thread is ready, and serves
// until the process is stopped. `make` builds one thread's lister on that thread.
template <class Lister, class Make>
int ServeClosing(unsigned short port, int threads, std::string_view path, Make make) {
  using namespace closing_detail;
  mysql_library_init(0, nullptr, nullptr);
  asio::io_context io(1);
  tcp::acceptor acc(io);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  acc.open(ep.protocol());
  acc.set_option(tcp::acceptor::reuse_address(true));
  acc.bind(ep);
  acc.listen(asio::socket_base::max_listen_connections);
  const int listener = acc.native_handle();
  std::atomic<int> ready{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i) {
    ts.emplace_back([&] {
      mysql_thread_init();
      {
        Lister db = make();
        asio::io_context own(1);
        ready.fetch_add(1);
        for (;;) {
          int fd = ::accept(listener, nullptr, nullptr);
          if (fd < 0) continue;
          boost::system::error_code ec;
          tcp::socket s(own);
          s.assign(tcp::v4(), fd, ec);
          if (!ec) Serve(s, db, path);
        }
      }
      mysql_thread_end();
    });
  }
  while (ready.load() < threads) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::printf("listening on 127.0.0.1:%u with %d threads\n", static_cast<unsigned>(port), threads);
  std::fflush(stdout);
  for (auto& t : ts) t.join();
  return 0;
}

}  // namespace bench
