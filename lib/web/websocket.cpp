// WebSocket upgrade: the handshake with sub-protocol choice, then a connection whose stream
// work all runs on the event loop (one thread) of the connection that was upgraded. Reads and
// writes queue there and complete through callbacks; the blocking calls wait on those from
// other threads.
#include <boost/beast/websocket.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <optional>

#include "web/connection_internal.hpp"
#include "web/web.hpp"

namespace web {

using namespace detail;
namespace websocket = beast::websocket;

namespace {

using Stream = websocket::stream<beast::tcp_stream>;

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

// Calls a user callback on the event loop; one that throws loses only its own call.
template <typename F, typename... A>
void Call(F& f, A&&... a) {
  if (!f) return;
  try {
    f(std::forward<A>(a)...);
  } catch (...) {
  }
}

class Conn final : public WebSocket, public Endable, public std::enable_shared_from_this<Conn> {
 public:
  Conn(asio::io_context& io, std::shared_ptr<LoopState> loop, std::string subprotocol,
       http::request<http::string_body> req)
      : io_(io), loop_(std::move(loop)), ws_(std::in_place, io.get_executor()), subprotocol_(std::move(subprotocol)),
        req_(std::move(req)) {}

  // Ends with the server's stop, on its loop (see Server::Stop).
  void Register() {
    if (loop_) loop_->Add(this, weak_from_this());
  }
  void EndOnLoop() override {
    if (!ws_) return;
    boost::system::error_code ec;
    beast::get_lowest_layer(*ws_).socket().close(ec);
  }
  void Detach() override { ws_.reset(); }
  bool Ended() const override { return !reading_ && !writing_ && !handshaking_; }

  Stream& stream() { return *ws_; }
  bool OnOwnThread() const { return tl_loop && tl_loop == loop_.get(); }

  void StartHandshake(std::function<void(boost::system::error_code)> done) {
    OnLoop([this, done = std::move(done)]() mutable {
      ws_->async_accept(req_, [keep = Keep(shared_from_this()), done = std::move(done)](boost::system::error_code ec) mutable {
        auto self = keep.Release();
        self->handshaking_ = false;
        if (ec) self->read_over_ = self->write_over_ = true;
        Call(done, ec);
        self->PumpRead();
        self->PumpWrite();
      });
    });
  }

  void AsyncRead(std::function<void(bool, Message&)> cb) override {
    OnLoop([this, cb = std::move(cb)]() mutable {
      readers_.push_back(std::move(cb));
      PumpRead();
    });
  }

  void StartReading(std::function<void(Message&)> on_message, std::function<void()> on_end) override {
    struct Loop {
      std::function<void(Message&)> on_message;
      std::function<void()> on_end;
    };
    ReadOn(std::make_shared<Loop>(Loop{std::move(on_message), std::move(on_end)}));
  }

  void AsyncWrite(std::string data, bool binary, std::function<void(bool)> done) override {
    Out o;
    o.data = std::move(data);
    o.binary = binary;
    o.written = std::move(done);
    Queue(std::move(o));
  }

  void AsyncClose(uint16_t code, std::string reason, std::function<void()> done) override {
    Out o;
    o.close = true;
    o.reason.code = code;
    o.reason.reason = std::move(reason);
    o.closed = std::move(done);
    Queue(std::move(o));
  }

  void AsyncCloseWithin(uint32_t limit_ms, uint16_t code, std::string reason, std::function<void()> done) override {
    // The limit runs from this call: a close waiting behind writes that a peer does not take
    // is cut off too. Dropping the connection fails what is pending, the close with it.
    OnLoop([this, limit_ms] {
      auto t = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(limit_ms));
      t->async_wait([t, weak = weak_from_this()](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self || self->closed_) return;
        self->EndOnLoop();
      });
    });
    AsyncClose(code, std::move(reason), std::move(done));
  }

  bool Read(Message& m) override {
    if (OnOwnThread()) return false;
    auto p = std::make_shared<std::promise<std::pair<bool, Message>>>();
    auto f = p->get_future();
    AsyncRead([p](bool ok, Message& msg) { p->set_value({ok, std::move(msg)}); });
    if (!Wait(f)) return false;
    auto [ok, msg] = f.get();
    m = std::move(msg);
    return ok;
  }

  bool Write(std::string_view data, bool binary) override {
    if (OnOwnThread()) return false;
    auto p = std::make_shared<std::promise<bool>>();
    auto f = p->get_future();
    AsyncWrite(std::string(data), binary, [p](bool ok) { p->set_value(ok); });
    return Wait(f) && f.get();
  }

  void Close(uint16_t code, std::string_view reason) override {
    if (OnOwnThread()) {
      AsyncClose(code, std::string(reason), {});
      return;
    }
    auto p = std::make_shared<std::promise<void>>();
    auto f = p->get_future();
    AsyncClose(code, std::string(reason), [p] { p->set_value(); });
    Wait(f);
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
    if (loop_) loop_->Remove(this);
    if (!ws_) return;  // the loop went first and took the stream
    boost::system::error_code ec;
    beast::get_lowest_layer(*ws_).socket().close(ec);
  }

  // Waits for a completion from the event loop; false when the loop was stopped (the server
  // is ending) before it came.
  template <typename T>
  bool Wait(std::future<T>& f) {
    while (f.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
      if (!loop_->Alive()) return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    return true;
  }

 private:
  struct Out {
    bool close = false;
    std::string data;
    bool binary = true;
    websocket::close_reason reason;
    std::function<void(bool)> written;
    std::function<void()> closed;
  };

  // Holds the connection for a pending stream operation. When the event loop ends with the
  // operation still pending (the server is stopping), the operation is destroyed without
  // completing: then the user callbacks are dropped, for they may hold connections (a relay
  // holds its partner) that would otherwise keep each other alive.
  class Keep {
   public:
    explicit Keep(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
    Keep(Keep&&) = default;
    ~Keep() {
      if (c_) c_->DropCallbacks();
    }
    std::shared_ptr<Conn> Release() { return std::move(c_); }

   private:
    std::shared_ptr<Conn> c_;
  };

  void DropCallbacks() {
    auto readers = std::move(readers_);
    readers_.clear();
    for (auto& o : out_) {
      o.written = nullptr;
      o.closed = nullptr;
    }
  }

  // Runs f on the loop: at once on the loop's own thread, else posted there; dropped once the
  // loop has stopped (its callbacks are dropped with it).
  template <typename F>
  void OnLoop(F f) {
    if (OnOwnThread()) {
      f();
      return;
    }
    loop_->Post([self = shared_from_this(), f = std::move(f)]() mutable { f(); });
  }

  template <typename L>
  void ReadOn(std::shared_ptr<L> loop) {
    AsyncRead([self = shared_from_this(), loop](bool ok, Message& m) {
      if (!ok) {
        Call(loop->on_end);
        return;
      }
      Call(loop->on_message, m);
      self->ReadOn(loop);
    });
  }

  void PumpRead() {
    if (handshaking_) return;
    while (!reading_ && !readers_.empty()) {
      if (read_over_) {
        auto cb = std::move(readers_.front());
        readers_.pop_front();
        Message m;
        Call(cb, false, m);
        continue;
      }
      reading_ = true;
      ws_->async_read(rbuf_, [keep = Keep(shared_from_this())](boost::system::error_code ec, size_t) mutable {
        auto self = keep.Release();
        Conn& c = *self;
        c.reading_ = false;
        auto cb = std::move(c.readers_.front());
        c.readers_.pop_front();
        Message m;
        if (ec) {
          c.read_over_ = true;
          c.NoteClose();
          Call(cb, false, m);
        } else {
          m.binary = c.ws_->got_binary();
          m.data = beast::buffers_to_string(c.rbuf_.data());
          c.rbuf_.consume(c.rbuf_.size());
          Call(cb, true, m);
        }
        c.PumpRead();
      });
    }
  }

  void Queue(Out o) {
    OnLoop([this, o = std::move(o)]() mutable {
      out_.push_back(std::move(o));
      PumpWrite();
    });
  }

  // Sends the queued messages and closes one at a time, in order.
  void PumpWrite() {
    if (handshaking_) return;
    while (!writing_ && !out_.empty()) {
      Out& o = out_.front();  // stays in place while later ones are queued behind it
      if (write_over_ || (o.close && !ws_->is_open())) {
        Out done = std::move(o);
        out_.pop_front();
        if (done.close) Call(done.closed);
        else Call(done.written, false);
        continue;
      }
      writing_ = true;
      if (o.close) {
        ws_->async_close(o.reason, [keep = Keep(shared_from_this())](boost::system::error_code) mutable {
          auto self = keep.Release();
          Conn& c = *self;
          Out done = std::move(c.out_.front());
          c.out_.pop_front();
          c.writing_ = false;
          c.write_over_ = true;  // nothing more is sent after a close
          c.closed_ = true;
          Call(done.closed);
          c.PumpWrite();
        });
      } else {
        ws_->binary(o.binary);
        ws_->async_write(asio::buffer(o.data),
                        [keep = Keep(shared_from_this())](boost::system::error_code ec, size_t) mutable {
          auto self = keep.Release();
          Conn& c = *self;
          Out done = std::move(c.out_.front());
          c.out_.pop_front();
          c.writing_ = false;
          if (ec) c.write_over_ = true;
          Call(done.written, !ec);
          c.PumpWrite();
        });
      }
    }
  }

  void NoteClose() {
    std::lock_guard l(state_mu_);
    const auto& r = ws_->reason();
    close_code_ = r.code;
    close_reason_ = std::string(r.reason.data(), r.reason.size());
  }

  asio::io_context& io_;
  std::shared_ptr<LoopState> loop_;
  std::optional<Stream> ws_;  // reset when the loop goes
  std::string subprotocol_;
  http::request<http::string_body> req_;  // the upgrade request, for the handshake
  beast::flat_buffer rbuf_;

  // Touched on the event loop only.
  bool handshaking_ = true;
  bool reading_ = false, read_over_ = false;
  bool writing_ = false, write_over_ = false;
  bool closed_ = false;  // the close handshake has ended
  std::deque<std::function<void(bool, Message&)>> readers_;
  std::deque<Out> out_;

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
  if (!ex || !ex->socket || !ex->io || !ex->loop) {
    Refuse(w, 500, "websocket: the request has no connection", error);
    return nullptr;
  }

  // Move the descriptor into the WebSocket stream, on the same event loop.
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
  auto conn = std::make_shared<Conn>(*ex->io, ex->loop, chosen, std::move(ex->raw));
  conn->Register();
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

  if (conn->OnOwnThread()) {
    // The loop must go on to send the handshake: no waiting here.
    conn->StartHandshake({});
    return conn;
  }
  auto p = std::make_shared<std::promise<boost::system::error_code>>();
  auto f = p->get_future();
  conn->StartHandshake([p](boost::system::error_code e) { p->set_value(e); });
  if (!conn->Wait(f)) {
    if (error) *error = "websocket: handshake: the server is stopping";
    return nullptr;
  }
  ec = f.get();
  if (ec) {
    if (error) *error = "websocket: handshake: " + ec.message();
    return nullptr;
  }
  return conn;
}

}  // namespace web
