// The HTTP/1.1 server: one coroutine per connection on one I/O context that a bounded pool of
// threads runs. A handler runs on the thread that read its request and may block (databases,
// cluster controllers): the other threads go on serving every other connection, and no hand-off
// between an I/O thread and a worker is paid on each request.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <ctime>
#include <mutex>
#include <thread>

#include "web/beast_internal.hpp"
#include "web/web.hpp"
#include "web/web_internal.hpp"

namespace web {

using namespace detail;

namespace {

std::string HttpDate() {
  // One formatting per second and thread is plenty.
  thread_local time_t last = 0;
  thread_local std::string text;
  time_t now = time(nullptr);
  if (now != last) {
    struct tm tm;
    gmtime_r(&now, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text = buf;
    last = now;
  }
  return text;
}

bool NoBodyStatus(int s) { return (s >= 100 && s < 200) || s == 204 || s == 304; }

}  // namespace

struct Server::Impl {
  const Router& router;
  ServerOptions opts;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::atomic<bool> stopped{false};

  Impl(const Router& r, ServerOptions o)
      : router(r),
        opts(std::move(o)),
        io(static_cast<int>(std::max<size_t>(2, opts.threads))),
        acceptor(io) {}

  asio::awaitable<void> Accept() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket s = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (stopped || ec == asio::error::operation_aborted) co_return;
        continue;  // e.g. out of descriptors for a moment
      }
      asio::co_spawn(io, Session(std::move(s)), asio::detached);
    }
  }

  asio::awaitable<void> WriteSimple(tcp::socket& s, int status, std::string_view body) {
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::connection, "close");
    res.body() = std::string(body);
    res.prepare_payload();
    boost::system::error_code ec;
    co_await http::async_write(s, res, asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::awaitable<void> Session(tcp::socket sock) {
    beast::flat_buffer buf;
    boost::system::error_code ec;
    std::string remote;
    {
      auto ep = sock.remote_endpoint(ec);
      if (!ec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());
    }
    sock.set_option(tcp::no_delay(true), ec);
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(1 << 20);
      parser.body_limit(boost::none);
      co_await http::async_read_header(sock, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == http::error::header_limit)
          co_await WriteSimple(sock, 431, "431 Request Header Fields Too Large");
        else if (ec != http::error::end_of_stream && ec != asio::error::eof &&
                 ec != asio::error::connection_reset && ec != asio::error::operation_aborted)
          co_await WriteSimple(sock, 400, "400 Bad Request");
        co_return;
      }

      auto exchange = std::make_shared<Exchange>();
      Request req;
      {
        const auto& h = parser.get();
        req.method = std::string(h.method_string());
        req.target = std::string(h.target());
        req.version = h.version() == 10 ? "1.0" : "1.1";
        for (const auto& f : h) req.headers.Add(f.name_string(), f.value());
        SplitTarget(req.target, req);
        req.remote_addr = remote;
      }
      Router::Match m = router.Peek(req);
      size_t limit = m.max_body ? m.max_body : opts.max_body;
      auto clen = parser.content_length();
      if (clen && *clen > limit) {
        co_await WriteSimple(sock, 413, "413 Request Entity Too Large");
        co_return;
      }
      parser.body_limit(limit);
      if (!parser.is_done()) {
        if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
          http::response<http::empty_body> cont{http::status::continue_, 11};
          co_await http::async_write(sock, cont, asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
        }
        co_await http::async_read(sock, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          if (ec == http::error::body_limit)
            co_await WriteSimple(sock, 413, "413 Request Entity Too Large");
          co_return;
        }
      }
      bool keep_alive = parser.get().keep_alive();
      exchange->raw = parser.release();
      req.body = std::move(exchange->raw.body());
      exchange->raw.body().clear();
      exchange->socket = &sock;
      exchange->io = &io;
      req.exchange = exchange;

      Response res;
      try {
        router.Serve(res, req);
      } catch (...) {
        // The recovery middleware answers failures; this is the last guard.
        if (!res.StatusWritten()) res.WriteHeader(500);
      }
      req.exchange.reset();
      if (res.Hijacked()) co_return;  // the connection belongs to the upgrade now
      exchange.reset();

      int status = res.Status();
      http::response<http::string_body> out{static_cast<http::status>(status), 11};
      bool has_type = false, has_date = false, has_length = false, close = !keep_alive;
      for (const auto& [k, v] : res.headers.All()) {
        if (beast::iequals(k, "Content-Type")) has_type = true;
        if (beast::iequals(k, "Date")) has_date = true;
        if (beast::iequals(k, "Content-Length")) has_length = true;
        if (beast::iequals(k, "Connection") && beast::iequals(v, "close")) close = true;
        out.insert(k, v);
      }
      if (!has_date) out.set(http::field::date, HttpDate());
      bool head = beast::iequals(req.method, "HEAD");
      if (!head && !NoBodyStatus(status)) {
        if (!has_type && !res.Body().empty())
          out.set(http::field::content_type, "text/plain; charset=utf-8");
        out.body() = res.Body();
        out.content_length(out.body().size());
      } else if (NoBodyStatus(status)) {
        out.erase(http::field::content_length);
      } else if (!has_length) {
        // HEAD: a handler that says nothing about the length declares none.
      }
      out.keep_alive(!close);
      if (head) {
        http::response_serializer<http::string_body> sr{out};
        co_await http::async_write_header(sock, sr, asio::redirect_error(asio::use_awaitable, ec));
      } else {
        co_await http::async_write(sock, out, asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) co_return;
      if (close) {
        sock.shutdown(tcp::socket::shutdown_send, ec);
        co_return;
      }
    }
  }
};

Server::Server(const Router& root, ServerOptions opts)
    : impl_(std::make_unique<Impl>(root, std::move(opts))) {}

Server::~Server() { Stop(); }

std::string Server::Listen() {
  boost::system::error_code ec;
  auto& a = impl_->acceptor;
  tcp::endpoint ep;
  if (impl_->opts.address.empty()) {
    ep = tcp::endpoint(tcp::v6(), impl_->opts.port);
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      a.close(ec);
      ep = tcp::endpoint(tcp::v4(), impl_->opts.port);
      ec = {};
      a.open(ep.protocol(), ec);
    }
  } else {
    auto addr = asio::ip::make_address(impl_->opts.address, ec);
    if (ec) return "listen tcp " + impl_->opts.address + ": " + ec.message();
    ep = tcp::endpoint(addr, impl_->opts.port);
    a.open(ep.protocol(), ec);
  }
  if (ec) return "listen tcp :" + std::to_string(impl_->opts.port) + ": " + ec.message();
  a.set_option(asio::socket_base::reuse_address(true), ec);
  a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    a.close();
    return "listen tcp :" + std::to_string(impl_->opts.port) + ": bind: " + ec.message();
  }
  return "";
}

uint16_t Server::Port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

std::string Server::Serve() {
  if (!impl_->acceptor.is_open()) {
    std::string err = Listen();
    if (!err.empty()) return err;
  }
  asio::co_spawn(impl_->io, impl_->Accept(), asio::detached);
  // At least two threads, so that a handler waiting on a WebSocket operation never waits on
  // its own thread.
  size_t n = std::max<size_t>(2, impl_->opts.threads);
  std::vector<std::thread> extra;
  for (size_t i = 1; i < n; ++i) extra.emplace_back([this] { impl_->io.run(); });
  impl_->io.run();
  for (auto& t : extra) t.join();
  return impl_->stopped ? "" : "server stopped";
}

void Server::Stop() {
  if (impl_->stopped.exchange(true)) return;
  asio::post(impl_->io, [this] {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
  });
  impl_->io.stop();
}

}  // namespace web
