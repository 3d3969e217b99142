// WebSocket upgrade: the handshake with sub-protocol choice, then a blocking, thread-safe
// connection object over Beast's asynchronous stream (all stream work runs on one strand).
#include <boost/beast/websocket.hpp>

#include <unistd.h>

#include <algorithm>
#include <future>
#include <mutex>

#include "web/beast_internal.hpp"
#include "web/web.hpp"

namespace web {

using namespace detail;
namespace websocket = beast::websocket;

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;
using Stream = websocket::stream<beast::basic_stream<tcp, Strand>>;

std::vector<std::string> Tokens(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    size_t i = 0;
    while (i <= v.size()) {
      size_t c = v.find(',', i);
      if (c == std::string::npos) c = v.size();
      std::string t = v.substr(i, c - i);
      size_t b = t.find_first_not_of(" \t"), e = t.find_last_not_of(" \t");
      if (b != std::string::npos) out.push_back(t.substr(b, e - b + 1));
      i = c + 1;
    }
  }
  return out;
}

class Conn final : public WebSocket, public std::enable_shared_from_this<Conn> {
 public:
  Conn(Strand strand, std::string subprotocol)
      : strand_(strand), ws_(strand), subprotocol_(std::move(subprotocol)) {}

  Stream& stream() { return ws_; }
  Strand& strand() { return strand_; }

  bool Read(Message& m) override {
    std::lock_guard rl(read_mu_);
    std::promise<boost::system::error_code> done;
    auto self = shared_from_this();
    asio::dispatch(strand_, [this, self, &done] {
      ws_.async_read(rbuf_, [&done](boost::system::error_code ec, size_t) { done.set_value(ec); });
    });
    auto ec = done.get_future().get();
    if (ec) {
      note_close();
      return false;
    }
    m.binary = ws_.got_binary();
    m.data = beast::buffers_to_string(rbuf_.data());
    rbuf_.consume(rbuf_.size());
    return true;
  }

  bool Write(std::string_view data, bool binary) override {
    std::lock_guard wl(write_mu_);
    std::promise<boost::system::error_code> done;
    auto self = shared_from_this();
    asio::dispatch(strand_, [this, self, &done, data, binary] {
      ws_.binary(binary);
      ws_.async_write(asio::buffer(data.data(), data.size()),
                      [&done](boost::system::error_code ec, size_t) { done.set_value(ec); });
    });
    return !done.get_future().get();
  }

  void Close(uint16_t code, std::string_view reason) override {
    std::lock_guard wl(write_mu_);
    std::promise<void> done;
    auto self = shared_from_this();
    std::string why(reason);
    asio::dispatch(strand_, [this, self, &done, code, why] {
      if (!ws_.is_open()) {
        done.set_value();
        return;
      }
      websocket::close_reason cr;
      cr.code = code;
      cr.reason = why;
      ws_.async_close(cr, [&done](boost::system::error_code) { done.set_value(); });
    });
    done.get_future().get();
  }

  std::string Subprotocol() const override { return subprotocol_; }
  uint16_t CloseCode() const override {
    std::lock_guard l(state_mu_);
    return close_code_;
  }
  std::string CloseReason() const override {
    std::lock_guard l(state_mu_);
    return close_reason_;
  }

  ~Conn() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  void note_close() {
    std::lock_guard l(state_mu_);
    const auto& r = ws_.reason();
    close_code_ = r.code;
    close_reason_ = std::string(r.reason.data(), r.reason.size());
  }

  Strand strand_;
  Stream ws_;
  std::string subprotocol_;
  beast::flat_buffer rbuf_;
  std::mutex read_mu_, write_mu_;
  mutable std::mutex state_mu_;
  uint16_t close_code_ = 0;
  std::string close_reason_;
};

void Refuse(Response& w, int status, const std::string& why, std::string* error) {
  w.headers.Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  w.Write(std::string(StatusText(status)) + "\n");
  if (error) *error = why;
}

}  // namespace

std::shared_ptr<WebSocket> AcceptWebSocket(Response& w, Request& r, const WebSocketOptions& opts,
                                           std::string* error) {
  if (r.method != "GET") {
    Refuse(w, 405, "websocket: the request method is not GET", error);
    return nullptr;
  }
  if (!r.IsWebSocketUpgrade()) {
    Refuse(w, 400, "websocket: the client is not using the websocket protocol", error);
    return nullptr;
  }
  if (r.headers.Get("Sec-WebSocket-Version") != "13") {
    w.headers.Set("Sec-WebSocket-Version", "13");
    Refuse(w, 400, "websocket: unsupported version", error);
    return nullptr;
  }
  std::string chosen;
  auto offered = Tokens(r.headers.Values("Sec-WebSocket-Protocol"));
  for (const auto& mine : opts.subprotocols) {
    if (std::find(offered.begin(), offered.end(), mine) != offered.end()) {
      chosen = mine;
      break;
    }
  }
  if (chosen.empty() && opts.require_subprotocol) {
    Refuse(w, 400, "websocket: no acceptable sub-protocol offered", error);
    return nullptr;
  }
  auto ex = r.exchange;
  if (!ex || !ex->socket || !ex->io) {
    Refuse(w, 500, "websocket: the request has no connection", error);
    return nullptr;
  }

  // Move the connection onto a strand of its own.
  boost::system::error_code ec;
  tcp::socket& old = *ex->socket;
  auto protocol = old.local_endpoint(ec).protocol();
  if (ec) {
    Refuse(w, 500, "websocket: " + ec.message(), error);
    return nullptr;
  }
  int fd = old.release(ec);
  w.MarkHijacked();
  if (ec) {
    if (error) *error = "websocket: " + ec.message();
    return nullptr;
  }
  auto conn = std::make_shared<Conn>(asio::make_strand(*ex->io), chosen);
  beast::get_lowest_layer(conn->stream()).socket().assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    if (error) *error = "websocket: " + ec.message();
    return nullptr;
  }
  conn->stream().read_message_max(opts.max_message);
  conn->stream().set_option(websocket::stream_base::decorator([chosen](websocket::response_type& res) {
    if (!chosen.empty()) res.set(http::field::sec_websocket_protocol, chosen);
  }));

  std::promise<boost::system::error_code> done;
  asio::dispatch(conn->strand(), [&] {
    conn->stream().async_accept(ex->raw, [&done](boost::system::error_code e) { done.set_value(e); });
  });
  ec = done.get_future().get();
  if (ec) {
    if (error) *error = "websocket: handshake: " + ec.message();
    return nullptr;
  }
  return conn;
}

}  // namespace web
