// Work on a connection's event loop from outside the server: posts and timers, and TCP clients
// whose I/O runs there. Handles reach the loop through its LoopState, so a handle kept past the
// server's life finds the loop gone and drops its work instead of touching a destroyed loop.
#include <netdb.h>
#include <sys/socket.h>

#include <deque>
#include <optional>

#include "web/connection_internal.hpp"
#include "web/web.hpp"

namespace web {

using namespace detail;

namespace {

// A TCP client connection; all of its state is touched on its loop only.
class Client final : public TcpClient, public Endable, public std::enable_shared_from_this<Client> {
 public:
  Client(std::shared_ptr<LoopState> st, asio::io_context& io) : st_(std::move(st)), sock_(std::in_place, io) {}
  // The registry is keyed by the raw address, so the entry has to go before the memory can be
  // reused for another client.
  ~Client() override { st_->Remove(this); }
  // Kept apart from the constructor because weak_from_this() is empty until a shared_ptr owns the
  // object.
  void Register() { st_->Add(this, weak_from_this()); }
  tcp::socket& socket() { return *sock_; }
  // Destroys the socket while its io_context still exists. EndOnLoop() checks for the empty sock_
  // afterwards.
  void Detach() override { sock_.reset(); }

  // Queues the read on the loop, so it may be called from another thread, and several reads
  // complete in call order. If the loop is gone, Post drops the lambda and cb is never called.
  void AsyncRead(size_t max, std::function<void(bool, std::string_view, const std::string&)> cb) override {
    st_->Post([self = shared_from_this(), max, cb = std::move(cb)]() mutable {
      self->reads_.push_back({max, std::move(cb)});
      self->PumpRead();
    });
  }
  void AsyncWrite(std::string data, std::function<void(bool, const std::string&)> done) override {
    st_->Post([self = shared_from_this(), data = std::move(data), done = std::move(done)]() mutable {
      self->writes_.push_back({std::move(data), std::move(done)});
      self->PumpWrite();
    });
  }
  void Close() override {
    st_->Post([self = shared_from_this()] { self->EndOnLoop(); });
  }
  bool Ended() const override { return !reading_ && !writing_; }
  // Closing the socket makes a pending read or write complete with an error. Its handler then
  // marks that direction as over, and the pump answers whatever is still queued with the same
  // reason. Errors are ignored, as the peer may have disconnected already.
  void EndOnLoop() override {
    if (!sock_) return;
    boost::system::error_code ec;
    sock_->shutdown(tcp::socket::shutdown_both, ec);
    sock_->close(ec);
  }

 private:
  struct Read {
    size_t max;
    std::function<void(bool, std::string_view, const std::string&)> cb;
  };
  struct Write {
    std::string data;
    std::function<void(bool, const std::string&)> done;
  };

  // Holds the client for a pending operation. When the loop ends with it still pending, the
  // operation is destroyed without completing: then the queued callbacks are dropped, for they
  // may hold what holds this client (a relay), which would otherwise never be freed.
  class Keep {
   public:
    explicit Keep(std::shared_ptr<Client> c) : c_(std::move(c)) {}
    // Asio moves handlers around before running them; a moved-from Keep holds null, so its
    // destructor leaves the queues alone.
    Keep(Keep&&) = default;
    ~Keep() {
      if (c_) {
        c_->reads_.clear();
        c_->writes_.clear();
      }
    }
    // Called first by a completion handler: it empties c_, so that a normal completion does not
    // clear the reads and writes still queued.
    std::shared_ptr<Client> Release() { return std::move(c_); }

   private:
    std::shared_ptr<Client> c_;
  };

  // An orderly end by the peer is reported as an empty reason, which lets a read callback tell it
  // from a failure.
  static std::string Why(const boost::system::error_code& ec) { return ec == asio::error::eof ? "" : ec.message(); }

  // Starts at most one read at a time: reading_ ends the loop once a read is under way, and the
  // completion handler calls back in for the next. After the first error no read touches the
  // socket again; each gets the stored reason. A callback that asks for another read only posts
  // it, so the queue does not change under this loop.
  void PumpRead() {
    while (!reading_ && !reads_.empty()) {
      if (read_over_) {
        auto r = std::move(reads_.front());
        reads_.pop_front();
        if (r.cb) r.cb(false, {}, read_why_);
        continue;
      }
      reading_ = true;
      // At least one byte, because a read into an empty buffer completes at once without waiting
      // for data. Resizing is allowed only while no read is pending, as the socket writes straight
      // into buf_.
      buf_.resize(std::max<size_t>(1, reads_.front().max));
      sock_->async_read_some(asio::buffer(buf_), [keep = Keep(shared_from_this())](boost::system::error_code ec,
                                                                                   size_t n) mutable {
        auto self = keep.Release();
        Client& c = *self;
        c.reading_ = false;
        auto r = std::move(c.reads_.front());
        c.reads_.pop_front();
        if (ec) {
          c.read_over_ = true;
          c.read_why_ = Why(ec);
          if (r.cb) r.cb(false, {}, c.read_why_);
        } else if (r.cb) {
          // The view points into buf_, which the next read overwrites, so the callback must copy
          // what it wants to keep.
          r.cb(true, std::string_view(c.buf_.data(), n), "");
        }
        c.PumpRead();
      });
    }
  }

  void PumpWrite() {
    while (!writing_ && !writes_.empty()) {
      if (write_over_) {
        auto w = std::move(writes_.front());
        writes_.pop_front();
        if (w.done) w.done(false, write_why_);
        continue;
      }
      writing_ = true;
      // The data is sent from the queue's front element, not from a copy. Appending to a deque
      // does not move its elements, so later writes may queue up meanwhile, but the front must
      // stay until the handler pops it.
      asio::async_write(*sock_, asio::buffer(writes_.front().data),
                        [keep = Keep(shared_from_this())](boost::system::error_code ec, size_t) mutable {
                          auto self = keep.Release();
                          Client& c = *self;
                          c.writing_ = false;
                          auto w = std::move(c.writes_.front());
                          c.writes_.pop_front();
                          if (ec) {
                            c.write_over_ = true;
                            c.write_why_ = ec.message();
                          }
                          if (w.done) w.done(!ec, ec ? c.write_why_ : std::string());
                          c.PumpWrite();
                        });
    }
  }

  std::shared_ptr<LoopState> st_;
  std::optional<tcp::socket> sock_;  // reset when the loop goes
  std::vector<char> buf_;
  std::deque<Read> reads_;
  std::deque<Write> writes_;
  bool reading_ = false, read_over_ = false, writing_ = false, write_over_ = false;
  std::string read_why_, write_why_;
};

class LoopHandle final : public EventLoop {
 public:
  explicit LoopHandle(std::shared_ptr<LoopState> st) : st_(std::move(st)) {}

  bool Post(std::function<void()> fn) override { return st_->Post(std::move(fn)); }

  // True means only that the timer was handed to the loop; fn is dropped if the loop ends before
  // the time is up.
  bool After(uint32_t ms, std::function<void()> fn) override {
    return st_->Post([st = st_, ms, fn = std::move(fn)]() mutable {
      auto t = std::make_shared<asio::steady_timer>(*st->io, std::chrono::milliseconds(ms));
      // The handler holds the timer itself, since destroying the timer would cancel the wait.
      t->async_wait([t, fn = std::move(fn)](const boost::system::error_code& ec) {
        if (!ec) fn();
      });
    });
  }

  // Takes numeric addresses only, no host names. Those that do not parse are skipped, and their
  // error (the last one) is reported only if none is left. With the loop gone, done is not called.
  void ConnectTCP(std::vector<std::string> addresses, uint16_t port,
                  std::function<void(std::shared_ptr<TcpClient>, const std::string&)> done) override {
    st_->Post([st = st_, addresses = std::move(addresses), port, done = std::move(done)]() mutable {
      auto eps = std::make_shared<std::vector<tcp::endpoint>>();
      std::string why = "no address to connect to";
      for (const auto& a : addresses) {
        boost::system::error_code ec;
        auto addr = asio::ip::make_address(a, ec);
        if (ec)
          why = a + ": " + ec.message();
        else
          eps->emplace_back(addr, port);
      }
      if (eps->empty()) {
        if (done) done(nullptr, why);
        return;
      }
      auto c = std::make_shared<Client>(st, *st->io);
      // Registered before connecting, so that a server that ends its loop in the meantime finds
      // the socket and closes it.
      c->Register();
      // Tries the endpoints in turn until one accepts; done gets either the connected client or
      // null with the error.
      asio::async_connect(c->socket(), *eps,
                          [c, eps, done = std::move(done)](boost::system::error_code ec, const tcp::endpoint&) {
                            if (ec) {
                              if (done) done(nullptr, ec.message());
                              return;
                            }
                            boost::system::error_code ignored;
                            // Sends small writes at once instead of batching them; the connection
                            // is used even if the option cannot be set.
                            c->socket().set_option(tcp::no_delay(true), ignored);
                            if (done) done(c, "");
                          });
    });
  }

 private:
  std::shared_ptr<LoopState> st_;
};

}  // namespace

// Null for a request that has no connection behind it, such as one built by hand.
std::shared_ptr<EventLoop> LoopOf(const Request& r) {
  if (!r.exchange || !r.exchange->loop) return nullptr;
  return std::make_shared<LoopHandle>(r.exchange->loop);
}

// Blocks for as long as the system's resolver takes, so calling it on a loop's thread would stall
// every connection there. On failure the result is empty and why is set; on success why is left
// untouched.
std::vector<std::string> ResolveHost(const std::string& host, std::string* why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type keeps the resolver from listing an address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::vector<std::string> out;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    if (why) *why = "lookup " + host + ": " + gai_strerror(rc);
    return out;
  }
  for (addrinfo* p = res; p; p = p->ai_next) {
    char text[NI_MAXHOST];
    if (::getnameinfo(p->ai_addr, p->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) continue;
    // Drops repeated addresses but keeps the resolver's order, which is the order ConnectTCP would
    // try them in.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  ::freeaddrinfo(res);
  if (out.empty() && why) *why = "lookup " + host + ": no address";
  return out;
}

// The descriptor stays owned by the connection, so a caller must not close it; -1 when there is no
// socket.
int ConnectionHandle(const Request& r) {
  return r.exchange && r.exchange->socket ? r.exchange->socket->native_handle() : -1;
}

}  // namespace web
