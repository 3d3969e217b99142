// The HTTP/1.1 server. One single-threaded event loop per CPU, each with a listening socket of
// its own on the one port (SO_REUSEPORT), so that the kernel hands each new connection to one
// loop and wakes only that one: a single socket that every loop waited on woke all of them for
// each connection, and all but one found nothing to accept. A connection stays on its loop, one
// coroutine for its life. The chain of a request runs on that loop up to HandOff()
// (authentication: cheap, and its 401 costs no hand-off); the rest runs on the handler pool
// or the CPU pool, which also sends the answer as far as the socket takes it at once (so the
// client does not wait for the loop to wake up), and the coroutine resumes on its loop to
// send what is left and go on. So handlers may block without holding an I/O thread, and the
// pools' bounds, not the number of connections, say how many threads run.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/read_size.hpp>

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/pool.hpp"
#include "failure/failure.hpp"
#include "web/connection_internal.hpp"
#include "web/web.hpp"
#include "web/web_internal.hpp"

namespace web {

using namespace detail;

namespace {

// The CPU pool of the server whose handler pool runs the calling thread (for RunCPU).
thread_local base::ThreadPool* tl_cpu_pool = nullptr;
// The server whose event loop runs on the calling thread.
thread_local const void* tl_io_server = nullptr;


// "HTTP/1.1 <status> <reason>\r\n" of the message, in place of what `out` held.
void WireStatusLine(const http::response<http::string_body>& m, std::string& out) {
  out.clear();
  unsigned code = m.result_int();
  char line[13] = {'H', 'T', 'T', 'P', '/', char('0' + m.version() / 10), '.', char('0' + m.version() % 10), ' ',
                   char('0' + code / 100), char('0' + (code / 10) % 10), char('0' + code % 10), ' '};
  out.append(line, sizeof line);
  out += m.reason();
  out += "\r\n";
}

void WireField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

// The status line, every field as "<name>: <value>\r\n", then "\r\n".
void WireHeader(const http::response<http::string_body>& m, std::string& out) {
  WireStatusLine(m, out);
  for (const auto& f : m) WireField(out, f.name_string(), f.value());
  out += "\r\n";
}

// Whether the handler's fields go out as they are when Beast's message would hold them: none
// that the layout of the answer sets or changes (length, transfer coding, connection), and
// values that Beast neither trims nor refuses for their size.
bool FieldsAsTheyAre(const Headers& h) {
  for (const auto& [k, v] : h.All()) {
    if (beast::iequals(k, "Content-Length") || beast::iequals(k, "Transfer-Encoding") ||
        beast::iequals(k, "Connection"))
      return false;
    if (k.size() > 4096 || v.size() > 4096) return false;
    if (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.back() == ' ' || v.back() == '\t')) return false;
  }
  return true;
}

bool NoBodyStatus(int s) { return (s >= 100 && s < 200) || s == 204 || s == 304; }

// An answer laid out for the wire: the header as Beast's serializer lays it out, in a buffer
// the connection keeps, and the body as the handler left it, sent together in one call (a
// chunked answer goes through Beast's serializer instead). `sent` counts the bytes already out.
struct Outgoing {
  http::response<http::string_body> msg;
  std::string wire;
  bool head = false;   // HEAD: the header only
  bool close = false;  // the connection ends after this answer
  bool ready = false;  // laid out
  bool ended = false;  // the end of the stream is sent (SendNow sent the whole answer)
  size_t sent = 0;
  // A body made while it is sent (Response::Stream): the header goes out as laid out here,
  // the parts after it as the stream makes them.
  Response::BodyStream stream;

  void Reset() {
    msg = {};
    wire.clear();
    head = close = ready = ended = false;
    sent = 0;
    stream = nullptr;
  }
  // What is still to go out, as buffers.
  std::array<asio::const_buffer, 2> Rest() const {
    std::array<asio::const_buffer, 2> b{asio::buffer(wire), head ? asio::const_buffer() : asio::buffer(msg.body())};
    size_t skip = sent;
    for (auto& x : b) {
      size_t n = std::min(skip, x.size());
      x += n;
      skip -= n;
    }
    return b;
  }
  bool Pending() const {
    if (stream || msg.chunked()) return true;
    auto b = Rest();
    return b[0].size() + b[1].size() > 0;
  }
};

// Lays the handler's answer out in `o`: status, the handler's fields, Date and a default
// Content-Type where it set none, the length, and whether the connection stays.
void Prepare(Response& res, const Request& req, bool keep_alive, Outgoing& o) {
  int status = res.Status();
  http::response<http::string_body>& out = o.msg;
  out = http::response<http::string_body>{static_cast<http::status>(status), 11};
  bool has_type = false, has_date = false, close = !keep_alive;
  for (const auto& [k, v] : res.headers.All()) {
    if (beast::iequals(k, "Content-Type")) has_type = true;
    if (beast::iequals(k, "Date")) has_date = true;
    if (beast::iequals(k, "Connection") && beast::iequals(v, "close")) close = true;
  }
  o.head = beast::iequals(req.method, "HEAD");
  if (!o.head && !NoBodyStatus(status) && !res.Streaming() && FieldsAsTheyAre(res.headers)) {
    // The usual answer, laid out as Beast would lay it out, without building its fields: the
    // handler's, then Date and Content-Type where it set none, the length and the close.
    out.body() = res.TakeBody();
    o.close = close;
    std::string& w = o.wire;
    w.reserve(256);
    WireStatusLine(out, w);
    for (const auto& [k, v] : res.headers.All()) WireField(w, k, v);
    if (!has_date) WireField(w, "Date", HttpDate());
    if (!has_type && !out.body().empty()) WireField(w, "Content-Type", "text/plain; charset=utf-8");
    char num[24];
    WireField(w, "Content-Length", std::string_view(num, std::to_chars(num, num + sizeof num, out.body().size()).ptr - num));
    if (close) WireField(w, "Connection", "close");
    w += "\r\n";
    o.ready = true;
    return;
  }
  for (const auto& [k, v] : res.headers.All()) out.insert(k, v);
  if (!has_date) out.set(http::field::date, HttpDate());
  if (!o.head && !NoBodyStatus(status) && res.Streaming()) {
    // The length is not known before the end: chunks, or for HTTP/1.0 the end of the stream.
    o.stream = res.TakeStream();
    out.erase(http::field::content_length);
    if (req.version == "1.1")
      out.set(http::field::transfer_encoding, "chunked");
    else
      close = true;
  } else if (!o.head && !NoBodyStatus(status)) {
    if (!has_type && !res.Body().empty()) out.set(http::field::content_type, "text/plain; charset=utf-8");
    out.body() = res.TakeBody();
    out.content_length(out.body().size());
  } else if (NoBodyStatus(status)) {
    out.erase(http::field::content_length);
  }
  // HEAD: a handler that says nothing about the length declares none.
  out.keep_alive(!close);
  o.close = close;
  if (o.stream || !out.chunked()) WireHeader(out, o.wire);
  o.ready = true;
}

// Sends what of the answer the socket takes at once, without waiting, and on a connection
// that ends with it, the end of the stream too. For a pool thread while the connection's
// coroutine waits for it: the answer leaves without waiting for the I/O thread to wake up,
// which then only sends what is left. A failure is left for that send to meet.
void SendNow(tcp::socket& sock, Outgoing& o) {
  if (!o.ready || o.ended || (o.msg.chunked() && !o.stream)) return;
  const int fd = sock.native_handle();
  // An answer that ends the connection is held back until the end of the stream joins it, so
  // that both leave in one segment: a segment of its own for the end costs the client another
  // wake-up and both sides another turn through the network stack. The shutdown sends it all.
  const int more = o.close && !o.stream ? MSG_MORE : 0;
  for (;;) {
    auto b = o.Rest();
    iovec v[2];
    msghdr mh{};
    for (size_t i = 0; i < b.size(); ++i) {
      if (b[i].size() == 0) continue;
      v[mh.msg_iovlen].iov_base = const_cast<void*>(b[i].data());
      v[mh.msg_iovlen].iov_len = b[i].size();
      ++mh.msg_iovlen;
    }
    if (mh.msg_iovlen == 0) break;
    mh.msg_iov = v;
    ssize_t n = ::sendmsg(fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL | more);
    if (n < 0 && errno == EINTR) continue;
    // The rest is left to the loop's send, which also pushes out what was held back.
    if (n <= 0) return;
    o.sent += static_cast<size_t>(n);
  }
  if (o.close && !o.stream) {
    ::shutdown(fd, SHUT_WR);
    o.ended = true;
  }
}


size_t AllowedCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

base::PoolOptions HandlerPoolOptions(const ServerOptions& o, size_t cpus) {
  base::PoolOptions p;
  p.threads = o.handler_threads ? o.handler_threads : std::max<size_t>(4, 2 * cpus);
  p.max_threads = std::max(p.threads, o.handler_max_threads);
  p.max_queue = o.handler_max_queue;
  p.grow_after = std::chrono::milliseconds(o.handler_grow_ms);
  p.idle_exit = std::chrono::milliseconds(o.handler_idle_ms);
  return p;
}

base::PoolOptions CPUPoolOptions(const ServerOptions& o, size_t cpus) {
  base::PoolOptions p;
  p.threads = o.cpu_threads ? o.cpu_threads : std::max<size_t>(2, cpus / 2);
  p.max_queue = o.cpu_max_queue;
  return p;
}

// Runs fn on `pool`, then resumes the calling coroutine on its own executor: true, or false
// at once when the pool refused the task. When the pool drops the task at shutdown, the
// coroutine is destroyed without resuming.
template <typename Fn>
asio::awaitable<bool> OnPool(base::ThreadPool& pool, Fn fn) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(
      [&pool, ex](auto handler, Fn f) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        bool posted = pool.TryPost([h, f, ex] {
          f();
          asio::post(ex, [h] { std::move(*h)(true); });
        });
        if (!posted) asio::post(ex, [h] { std::move(*h)(false); });
      },
      asio::use_awaitable, std::move(fn));
}

using Clock = std::chrono::steady_clock;

// The deadline of a connection's current step (reading a head, a piece of body, writing an
// answer, waiting for the next request). Setting it costs a clock read and a store: the one
// timer of the connection is never re-armed per request. It wakes at the deadline or after
// `tick` (the shortest limit), whichever comes first, and there either closes the socket or
// sleeps on. A deadline set later is never less than `tick` away, so the timer always wakes
// in time for it.
struct Watch {
  explicit Watch(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  Clock::time_point deadline = Clock::time_point::max();
  Clock::duration tick{};
  tcp::socket* sock = nullptr;  // null once the connection's coroutine has ended
  bool armed = false;
  Clock::time_point wake{};  // when the armed timer wakes
  bool rearm = false;        // the wait was cancelled for an earlier deadline, not for the end

  static void Arm(const std::shared_ptr<Watch>& w, Clock::time_point now) {
    w->armed = true;
    w->wake = std::min(w->deadline, now + w->tick);
    w->timer.expires_at(w->wake);
    w->timer.async_wait([w](const boost::system::error_code& ec) {
      if (ec == asio::error::operation_aborted) {
        // The connection has ended, or the deadline moved before the wake-up.
        if (!w->rearm || !w->sock) return;
        w->rearm = false;
        Arm(w, Clock::now());
        return;
      }
      w->armed = false;
      w->rearm = false;  // a cancel that came after the wake-up was due moved nothing
      if (!w->sock || w->deadline == Clock::time_point::max()) return;
      auto t = Clock::now();
      if (t >= w->deadline) {
        // Closing cancels the pending read or write; the coroutine sees it fail and ends.
        boost::system::error_code ignored;
        w->sock->close(ignored);
        return;
      }
      Arm(w, t);
    });
  }

  // A deadline `ms` from now (0: none).
  static void Set(const std::shared_ptr<Watch>& w, uint32_t ms) {
    if (ms == 0) {
      w->deadline = Clock::time_point::max();
      return;
    }
    auto now = Clock::now();
    w->deadline = now + std::chrono::milliseconds(ms);
    if (!w->armed) Arm(w, now);
  }

  // A deadline at `at` (max: none), which may come before the next tick: the timer is then
  // moved to it.
  static void SetAt(const std::shared_ptr<Watch>& w, Clock::time_point at) {
    w->deadline = at;
    if (at == Clock::time_point::max()) return;
    if (!w->armed) {
      Arm(w, Clock::now());
    } else if (at < w->wake && !w->rearm) {
      w->rearm = true;
      w->timer.cancel();
    }
  }
};

bool OutOfDescriptors(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// The reactor's flag of a socket that says whether a read tries a receive before it waits for the
// socket to report data. It is private to the reactor; an explicit instantiation may name a
// private member, and this one hands it out.
using ReactorState = asio::detail::epoll_reactor::descriptor_state;
using TrySpeculative = bool (ReactorState::*)[asio::detail::epoll_reactor::max_ops];
TrySpeculative TrySpeculativeMember();
template <TrySpeculative M>
struct Reach {
  friend TrySpeculative TrySpeculativeMember() { return M; }
};
template struct Reach<&ReactorState::try_speculative_>;

// A socket made from a descriptor that accept4 returned. Asio, not knowing the descriptor is
// non-blocking already, would make it so again (an ioctl) before the first read, and, taking
// any adopted descriptor for a possible duplicate, would remove it from epoll by hand before the
// close; neither is needed for a descriptor fresh from accept4, which the close removes.
struct Accepted : tcp::socket {
  static tcp::socket Adopt(asio::io_context& io, const tcp& protocol, int fd, boost::system::error_code& ec) {
    tcp::socket s(io);
    s.assign(protocol, fd, ec);
    if (!ec) {
      auto& impl = (s.*(&Accepted::impl_)).get_implementation();
      impl.state_ = asio::detail::socket_ops::stream_oriented | asio::detail::socket_ops::internal_non_blocking;
    }
    return s;
  }
  // The reactor's flag that says whether the socket's next read tries a receive before it waits
  // for the socket to report data; null once the socket is closed. An edge sets it.
  static bool* TryFlag(tcp::socket& sock) {
    ReactorState* d = (sock.*(&Accepted::impl_)).get_implementation().reactor_data_;
    return d ? &(d->*TrySpeculativeMember())[asio::detail::epoll_reactor::read_op] : nullptr;
  }
};

// Parses what `buf` holds of a request's head into `parser`: true when the head is complete or
// broken (`ec`), false when more must be read.
bool ParseHead(beast::flat_buffer& buf, http::request_parser<http::string_body>& parser,
               boost::system::error_code& ec) {
  if (buf.size() == 0) return false;
  try {
    buf.consume(parser.put(buf.data(), ec));
  } catch (const std::length_error&) {
    // One field longer than a header container can keep (64 KiB): too large, as a head over
    // the limit is.
    ec = http::error::header_limit;
    return true;
  }
  if (ec == http::error::need_more) {
    ec = {};
    return false;
  }
  return ec || parser.is_header_done();
}

// The peer's address as 16 bytes (IPv4 as an IPv4-mapped IPv6 address), for the per-address count.
using AddressKey = std::array<unsigned char, 16>;
AddressKey KeyOf(const asio::ip::address& a) {
  return a.is_v6() ? a.to_v6().to_bytes() : asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes();
}
struct AddressHash {
  size_t operator()(const AddressKey& k) const {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : k) h = (h ^ c) * 1099511628211ull;
    return static_cast<size_t>(h);
  }
};

// Counts per key (a peer address, a client), in shards so the loops rarely meet on one lock:
// open connections per address (taken once when a connection opens and once when it ends,
// never per request), and what the shares of the budgets below count.
template <typename Key, typename Hash = std::hash<Key>>
class KeyCounts {
 public:
  // Counts n more of `k`, unless that takes it past `share`.
  bool Take(const Key& k, size_t share, size_t n = 1) {
    Shard& s = shards_[Hash{}(k) % kShards];
    std::lock_guard l(s.mu);
    size_t& have = s.held[k];
    if (have + n > share) {
      if (have == 0) s.held.erase(k);
      return false;
    }
    have += n;
    return true;
  }
  void Give(const Key& k, size_t n = 1) {
    Shard& s = shards_[Hash{}(k) % kShards];
    std::lock_guard l(s.mu);
    auto it = s.held.find(k);
    if (it == s.held.end()) return;
    it->second -= std::min(n, it->second);
    if (it->second == 0) s.held.erase(it);
  }

 private:
  static constexpr size_t kShards = 16;
  struct Shard {
    std::mutex mu;
    std::unordered_map<Key, size_t, Hash> held;
  };
  std::array<Shard, kShards> shards_;
};
using AddressCounts = KeyCounts<AddressKey, AddressHash>;

// Bytes of one kind (bodies, heads) held over every connection: a bound on the total and a share
// per peer address (0: none).
struct Budget {
  size_t cap = 0, per_address = 0;
  std::atomic<size_t> used{0};
  AddressCounts by_address;

  bool Take(const AddressKey& k, size_t n) {
    if (used.fetch_add(n, std::memory_order_relaxed) + n > cap && cap) {
      used.fetch_sub(n, std::memory_order_relaxed);
      return false;
    }
    if (per_address && !by_address.Take(k, per_address, n)) {
      used.fetch_sub(n, std::memory_order_relaxed);
      return false;
    }
    return true;
  }
  void Give(const AddressKey& k, size_t n) {
    used.fetch_sub(n, std::memory_order_relaxed);
    if (per_address) by_address.Give(k, n);
  }
};

// What one request or connection holds of a budget, given back when it is done with.
struct Hold {
  Budget* budget = nullptr;  // null: counts nothing
  AddressKey key{};
  size_t held = 0;
  // Holds `want` bytes in all; false, holding what it held, when that passes a bound.
  bool Cover(size_t want) {
    if (!budget || want <= held) return true;
    if (!budget->Take(key, want - held)) return false;
    held = want;
    return true;
  }
  void Release() {
    if (held) budget->Give(key, held);
    held = 0;
  }
  ~Hold() { Release(); }
};

// Holds a port for this process while a server listens on it. The listening sockets share the
// port among themselves with SO_REUSEPORT, which would let a second server of the same user
// join them and take half the connections; the port's name in the abstract socket namespace
// can be bound once only, so a second server is refused as a busy port would be.
class PortGuard {
 public:
  // false when another server holds the port.
  bool Take(uint16_t port) {
    Release();
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    int n = snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "web-listen-port-%u", unsigned(port));
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
      ::close(fd);
      return false;
    }
    fd_ = fd;
    return true;
  }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  ~PortGuard() { Release(); }

 private:
  int fd_ = -1;
};

// Answers of at least this many bytes leave enough freed memory behind that it is handed back to
// the system once they are done (glibc keeps freed blocks in its arenas otherwise).
constexpr size_t kTrimAfter = 8u << 20;
// A head buffer grown past this for a large head goes back to a usual head's room once it is read.
constexpr size_t kHeadKeep = 64u << 10;
// A streamed answer's socket holds at most about this many unsent bytes: while the client does
// not take them the socket reports no room, and the stream makes no next part.
constexpr int kStreamUnsent = 256 * 1024;
// A connection closed with part of a request unread first discards what the client still sends,
// up to this much for at most this long: closed at once, the unread bytes would make the system
// reset the connection, and the client could lose the answer before it has read it.
constexpr size_t kLingerBytes = 4u << 20;
constexpr auto kLingerTime = std::chrono::seconds(2);

// What one request's body holds of the bound on buffered bodies: of the bound and its address's
// share, and for a request of no known client also of their share.
struct BodyBudget {
  Hold all, anonymous;
  bool Cover(size_t want) { return all.Cover(want) && anonymous.Cover(want); }
  size_t Held() const { return all.held; }
  void Release() {
    all.Release();
    anonymous.Release();
  }
};

// How late the next bytes of a body may come: each read within the body time limit, and from
// the grace after the body's first read on, at the least rate on average since that read.
struct Pace {
  Clock::time_point start{};
  size_t got = 0;  // bytes of the body (as sent) that have come
  bool started = false;

  Clock::time_point Due(const ServerOptions& o, Clock::time_point now) {
    if (!started) {
      started = true;
      start = now;
    }
    auto due = o.body_timeout_ms ? now + std::chrono::milliseconds(o.body_timeout_ms) : Clock::time_point::max();
    if (o.min_body_rate) {
      auto by_rate = start + std::chrono::milliseconds(o.body_rate_grace_ms) +
                     std::chrono::microseconds(got * uint64_t(1000000) / o.min_body_rate);
      due = std::min(due, by_rate);
    }
    return due;
  }
};

// The body of a streaming route, read by its handler on a pool thread while the connection's
// coroutine waits for the handler: the socket and the buffer are the handler's alone then. The
// bytes go from the connection's buffer straight into the handler's.
class StreamSource final : public BodySource {
 public:
  StreamSource(tcp::socket& sock, beast::flat_buffer& buf, http::request_parser<http::buffer_body>& parser,
               const ServerOptions& opts)
      : sock_(sock), buf_(buf), parser_(parser), opts_(opts) {}

  bool Done() const override { return parser_.is_done(); }

  long Read(char* out, size_t n) override {
    if (n == 0) return 0;
    if (!pace_.started) pace_.Due(opts_, Clock::now());  // the body's time runs from its first read
    for (;;) {
      if (parser_.is_done()) return 0;
      if (failed_) return -1;
      if (buf_.size() > 0) {
        auto& b = parser_.get().body();
        b.data = out;
        b.size = n;
        b.more = true;
        boost::system::error_code ec;
        size_t used = parser_.put(buf_.data(), ec);
        buf_.consume(used);
        size_t got = n - b.size;
        b.data = nullptr;
        b.size = 0;
        if (ec == http::error::need_buffer || ec == http::error::need_more) ec = {};
        if (ec) failed_ = true;
        if (got > 0) return static_cast<long>(got);
        if (failed_) return -1;
        if (parser_.is_done()) return 0;
        if (used > 0) continue;
      }
      if (!Fill()) {
        failed_ = true;
        return -1;
      }
    }
  }

 private:
  // Waits for more of the body, within the body time limit and the least rate; false when
  // none came in time.
  bool Fill() {
    const int fd = sock_.native_handle();
    for (;;) {
      auto room = buf_.prepare(64 * 1024);
      ssize_t k = ::recv(fd, room.data(), room.size(), MSG_DONTWAIT);
      if (k > 0) {
        buf_.commit(static_cast<size_t>(k));
        pace_.got += static_cast<size_t>(k);
        return true;
      }
      if (k == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      auto now = Clock::now();
      auto due = pace_.Due(opts_, now);
      int wait = -1;
      if (due != Clock::time_point::max()) {
        if (due <= now) return false;
        wait = static_cast<int>(std::min<int64_t>(
            INT32_MAX, std::chrono::ceil<std::chrono::milliseconds>(due - now).count()));
      }
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, wait);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
    }
  }

  tcp::socket& sock_;
  beast::flat_buffer& buf_;
  http::request_parser<http::buffer_body>& parser_;
  const ServerOptions& opts_;
  Pace pace_;
  bool failed_ = false;
};

}  // namespace

Handler detail::HandOffMiddleware::operator()(Handler next) const {
  // Shared, so that the request holds the rest of the chain however the chain is copied.
  return [next = std::make_shared<const Handler>(std::move(next))](Response& w, Request& r) {
    Exchange* ex = r.exchange.get();
    if (ex && ex->can_hand_off) {
      ex->can_hand_off = false;
      ex->deferred = next;
      return;
    }
    (*next)(w, r);
  };
}

Middleware HandOff() { return detail::HandOffMiddleware{}; }

long Request::ReadBody(char* buf, size_t n) {
  if (exchange && exchange->source) return exchange->source->Read(buf, n);
  size_t k = std::min(n, body.size() - std::min(body_read_, body.size()));
  if (k) std::memcpy(buf, body.data() + body_read_, k);
  body_read_ += k;
  return static_cast<long>(k);
}

bool RunCPU(const std::function<void()>& fn) {
  base::ThreadPool* pool = tl_cpu_pool;
  if (!pool || pool->InPool()) {
    fn();
    return true;
  }
  struct Call {
    std::mutex mu;
    std::condition_variable cv;
    bool ran = false, done = false;
    std::exception_ptr error;
  };
  // Ends the wait when the last copy of the task is gone: after it ran, or when the pool
  // refused or dropped it.
  struct Finish {
    std::shared_ptr<Call> call;
    ~Finish() {
      std::lock_guard l(call->mu);
      call->done = true;
      call->cv.notify_all();
    }
  };
  auto call = std::make_shared<Call>();
  {
    auto finish = std::make_shared<Finish>();
    finish->call = call;
    bool posted = pool->TryPost([finish, &fn] {
      Call& c = *finish->call;
      try {
        fn();
      } catch (...) {
        c.error = std::current_exception();
      }
      c.ran = true;
    });
    if (!posted) return false;
  }
  std::unique_lock l(call->mu);
  call->cv.wait(l, [&] { return call->done; });
  if (call->error) std::rethrow_exception(call->error);
  return call->ran;
}

// An event loop that can be shut down apart from being destroyed: every loop of a server is
// shut down (its pending work destroyed) before any is destroyed, since that work may hold a
// connection of another loop (a WebSocket relay), which must be closed while its loop exists.
struct Loop : asio::io_context {
  Loop() : asio::io_context(1) { state->io = this; }
  void Shutdown() {
    {
      std::lock_guard l(state->mu);
      state->io = nullptr;
    }
    shutdown();
    state->DetachAll();
  }
  // What handles (LoopOf) and the connections on this loop reach it through.
  std::shared_ptr<LoopState> state = std::make_shared<LoopState>();
  // Its own listening socket on the server's port, on this loop's reactor.
  std::unique_ptr<tcp::acceptor> acceptor;
};

struct Server::Impl {
  const Router& router;
  ServerOptions opts;
  std::vector<std::unique_ptr<Loop>> ios;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
  PortGuard port_guard;
  base::ThreadPool handlers;
  base::ThreadPool cpu;

  std::atomic<bool> stopped{false};
  // Connections open on every loop together (what max_connections bounds), and per address.
  std::atomic<size_t> open{0};
  AddressCounts by_address;
  // Whether accepting is paused for want of descriptors (logged once per episode).
  std::atomic<bool> starved{false};
  // Whether a hand-back of freed memory is due (one at a time, shortly after a large answer).
  std::atomic<bool> trim_due{false};
  // Bytes of request bodies held in memory now, over every connection (max_buffered_bodies),
  // of those the bodies of requests of no known client, and of unfinished heads.
  Budget bodies, anonymous_bodies, heads;
  // Large head buffers freed since memory was last handed back to the system.
  std::atomic<size_t> freed_heads{0};
  // Streamed bodies being read now: in all and per address (a budget of places), and per known
  // client.
  Budget streams;
  KeyCounts<std::string> streams_by_client;
  std::mutex serve_mu;
  std::condition_variable serve_cv;
  bool serving = false;
  std::mutex hooks_mu;
  std::vector<std::function<void()>> hooks;  // run once; taken out when they run

  Impl(const Router& r, ServerOptions o, size_t cpus)
      : router(r),
        opts(std::move(o)),
        ios(MakeLoops(opts.io_threads ? opts.io_threads : cpus)),
        handlers(HandlerPoolOptions(opts, cpus)),
        cpu(CPUPoolOptions(opts, cpus)) {
    for (auto& io : ios) keep.push_back(asio::make_work_guard(*io));
    bodies.cap = opts.max_buffered_bodies;
    bodies.per_address = opts.max_buffered_bodies_per_address;
    anonymous_bodies.cap = opts.max_anonymous_bodies;
    anonymous_bodies.per_address = opts.max_anonymous_bodies_per_address;
    heads.cap = opts.max_buffered_heads;
    heads.per_address = opts.max_buffered_heads_per_address;
    streams.cap = opts.max_streamed_bodies;
    streams.per_address = opts.max_streamed_bodies_per_address;
  }

  ~Impl() {
    // Pools first (their tasks resume on the loops), then the loops, which destroy the
    // coroutines still waiting on them.
    handlers.Shutdown();
    cpu.Shutdown();
    CloseListeners();
    keep.clear();
    for (auto& io : ios) io->Shutdown();
  }

  static std::vector<std::unique_ptr<Loop>> MakeLoops(size_t n) {
    std::vector<std::unique_ptr<Loop>> v;
    for (size_t i = 0; i < std::max<size_t>(1, n); ++i) v.push_back(std::make_unique<Loop>());
    return v;
  }

  bool OnOwnThread() const { return tl_io_server == this || handlers.InPool() || cpu.InPool(); }

  void RunHooks() {
    std::vector<std::function<void()>> run;
    {
      std::lock_guard l(hooks_mu);
      run.swap(hooks);
    }
    for (auto& h : run) {
      try {
        h();
      } catch (...) {
      }
    }
  }

  // The ordered part of a stop, from outside the server's threads while the loops run: each
  // loop closes its listener and ends its WebSockets and TCP clients (their end callbacks run
  // there), then the hooks run while the loops still serve what they post.
  void EndInOrder() {
    struct Wait {
      std::mutex mu;
      std::condition_variable cv;
      size_t left;
    };
    auto w = std::make_shared<Wait>();
    w->left = ios.size();
    // Turns of the loop until the ended connections' callbacks have run (a cancelled read
    // takes a few hops to reach its callback).
    struct AwaitEnds {
      std::shared_ptr<Wait> w;
      Loop* loop;
      void operator()() const {
        if (!loop->state->AllEnded() && !loop->stopped()) {
          asio::post(*loop, *this);
          return;
        }
        std::lock_guard l(w->mu);
        if (--w->left == 0) w->cv.notify_all();
      }
    };
    for (auto& io : ios) {
      bool posted = io->state->Post([w, loop = io.get()] {
        boost::system::error_code ec;
        if (loop->acceptor) loop->acceptor->close(ec);
        loop->state->EndAll();
        asio::post(*loop, AwaitEnds{w, loop});
      });
      if (!posted) {
        std::lock_guard l(w->mu);
        --w->left;
      }
    }
    {
      // A loop held up by a callback that blocks does not hold the stop up for long.
      std::unique_lock l(w->mu);
      w->cv.wait_for(l, std::chrono::seconds(2), [&] { return w->left == 0; });
    }
    RunHooks();
  }

  bool Listening() const { return ios[0]->acceptor && ios[0]->acceptor->is_open(); }

  void CloseListeners() {
    boost::system::error_code ec;
    for (auto& io : ios) {
      if (io->acceptor) io->acceptor->close(ec);
    }
    port_guard.Release();
  }

  // Opens, binds and listens one socket per loop on `ep`; the first picks the port when `ep`
  // names none, the others take the same. "" or the error's text.
  std::string OpenListeners(tcp::endpoint ep) {
    boost::system::error_code ec;
    auto fail = [&](const std::string& what) {
      CloseListeners();
      return "listen tcp :" + std::to_string(ep.port()) + ": " + what;
    };
    for (size_t i = 0; i < ios.size(); ++i) {
      auto a = std::make_unique<tcp::acceptor>(*ios[i]);
      a->open(ep.protocol(), ec);
      if (!ec && ep.protocol() == tcp::v6()) a->set_option(asio::ip::v6_only(false), ec);
      if (ec) return fail(ec.message());
      // SO_REUSEADDR lets a restart bind past connections in TIME_WAIT; SO_REUSEPORT lets the
      // loops' sockets share the port (the guard keeps other servers out).
      a->set_option(asio::socket_base::reuse_address(true), ec);
      int on = 1;
      if (::setsockopt(a->native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
        return fail(std::string("setsockopt: ") + strerror(errno));
      a->bind(ep, ec);
      if (ec) {
        ios[i]->acceptor = std::move(a);
        return fail("bind: " + ec.message());
      }
      if (i == 0) {
        ep.port(a->local_endpoint(ec).port());
        if (!port_guard.Take(ep.port())) {
          ios[i]->acceptor = std::move(a);
          return fail("bind: " + boost::system::error_code(EADDRINUSE, boost::system::system_category()).message());
        }
      }
      a->listen(asio::socket_base::max_listen_connections, ec);
      ios[i]->acceptor = std::move(a);
      if (ec) return fail("listen: " + ec.message());
    }
    return "";
  }

  void Log(const std::string& line) const {
    if (opts.log)
      opts.log(line);
    else
      fprintf(stderr, "%s\n", line.c_str());
  }

  // The shortest of the time limits: how often a connection's timer looks at its deadline.
  Clock::duration Tick() const {
    uint32_t t = 0;
    for (uint32_t ms : {opts.header_timeout_ms, opts.body_timeout_ms, opts.idle_timeout_ms})
      if (ms && (!t || ms < t)) t = ms;
    return std::chrono::milliseconds(t);
  }

  // The connection cap in force: max_connections, but no more than three quarters of the
  // descriptor limit, so that handlers keep descriptors for files and databases.
  size_t Cap() const {
    size_t cap = opts.max_connections;
    rlimit rl;
    if (cap && getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
      cap = std::min<size_t>(cap, std::max<size_t>(1, rl.rlim_cur / 4 * 3));
    return cap;
  }

  // Hands memory that finished answers freed back to the system, a moment after a large one
  // ended (on the handler pool: trimming a large heap takes a while). Several answers that end
  // together share one trim; one that ends while a trim runs gets the next.
  void TrimSoon(Loop& io, size_t answer_bytes) {
    if (answer_bytes < kTrimAfter || trim_due.exchange(true)) return;
    auto t = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(100));
    t->async_wait([this, t](const boost::system::error_code& ec) {
      if (ec || !handlers.TryPost([this] {
            trim_due = false;
            freed_heads = 0;
            malloc_trim(0);
          }))
        trim_due = false;
    });
  }

  // A head buffer of `bytes` is gone: once such buffers add up to a large answer's worth, the
  // memory they held is handed back to the system (a flood of large heads would otherwise leave
  // the heap that large after it ended).
  void FreedHead(Loop& io, size_t bytes) {
    if (stopped || freed_heads.fetch_add(bytes, std::memory_order_relaxed) + bytes < kTrimAfter) return;
    TrimSoon(io, kTrimAfter);
  }

  // Room in `buf` for more of an unfinished head. It grows by a part of what it holds (at least
  // 16 KiB) instead of doubling, so that it holds about what arrived, and what it takes beyond a
  // usual head's room is held of the heads' budget (`hold`): false when that has no room left.
  static bool RoomForHead(beast::flat_buffer& buf, Hold& hold) {
    if (buf.capacity() - buf.size() >= 1024) return true;
    size_t want = buf.size() + std::max<size_t>(16 * 1024, buf.size() / 4);
    if (!hold.Cover(want)) return false;
    size_t max = buf.max_size();
    buf.max_size(want);
    buf.reserve(want);
    buf.max_size(max);
    return true;
  }

  // A head is read: a buffer grown for a large one goes back to a usual head's room (keeping
  // what followed the head), and its share of the heads' budget is given back.
  void AfterHead(Loop& io, beast::flat_buffer& buf, Hold& hold) {
    if (buf.capacity() > kHeadKeep) {
      size_t was = buf.capacity();
      buf.shrink_to_fit();
      buf.reserve(std::max<size_t>(4096, buf.size()));
      FreedHead(io, was);
    }
    hold.Release();
  }

  bool TakeStream(const AddressKey& k, const std::string& client) {
    if (!streams.Take(k, 1)) return false;
    if (!client.empty() && opts.max_streamed_bodies_per_client &&
        !streams_by_client.Take(client, opts.max_streamed_bodies_per_client)) {
      streams.Give(k, 1);
      return false;
    }
    return true;
  }
  void GiveStream(const AddressKey& k, const std::string& client) {
    streams.Give(k, 1);
    if (!client.empty() && opts.max_streamed_bodies_per_client) streams_by_client.Give(client);
  }
  // A streamed body being read: its place among them, given back when its handler is done.
  struct StreamSlot {
    Impl& s;
    AddressKey key;
    std::string client;
    ~StreamSlot() { s.GiveStream(key, client); }
  };

  asio::awaitable<void> Accept(Loop& own) {
    const size_t cap = Cap();
    const size_t share = opts.max_connections_per_address ? std::min(cap ? cap : SIZE_MAX, opts.max_connections_per_address) : 0;
    tcp::acceptor& a = *own.acceptor;
    const int lfd = a.native_handle();
    const tcp protocol = a.local_endpoint().protocol();
    asio::steady_timer pause(own);
    boost::system::error_code ec;
    for (;;) {
      // The kernel gives this socket its share of the port's connections and wakes this loop
      // alone for them; what is queued is taken at once, a run at a time, so the loop's other
      // connections still get their turns during a flood.
      co_await a.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (stopped || ec == asio::error::operation_aborted) co_return;
      for (int taken = 0;;) {
        sockaddr_storage sa;
        socklen_t len = sizeof sa;
        int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
          int err = errno;
          if (err == EINTR || err == ECONNABORTED) continue;
          if (err == EAGAIN || err == EWOULDBLOCK) break;
          // Out of descriptors: the connection stays in the backlog and would fail again at
          // once, so accepting pauses rather than spins; connections that end free descriptors.
          if (OutOfDescriptors(err) && !starved.exchange(true))
            Log(std::string("http: accept: ") + strerror(err) + "; pausing accepts until descriptors are free");
          pause.expires_after(std::chrono::milliseconds(std::max<uint32_t>(1, opts.accept_pause_ms)));
          co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          if (stopped) co_return;
          // The backlog may still hold connections, and no new readiness will say so.
          taken = 0;
          continue;
        }
        if (starved.load(std::memory_order_relaxed) && starved.exchange(false)) Log("http: accepting again");
        tcp::endpoint peer;
        std::memcpy(peer.data(), &sa, std::min<size_t>(len, peer.capacity()));
        peer.resize(std::min<size_t>(len, peer.capacity()));
        AddressKey key = KeyOf(peer.address());
        // Over the cap, or over the address's share of it: refused at once, before it costs a
        // coroutine or a buffer.
        if (cap && open.load(std::memory_order_relaxed) >= cap) {
          ::close(fd);
        } else if (share && !by_address.Take(key, share)) {
          ::close(fd);
        } else {
          tcp::socket s = Accepted::Adopt(own, protocol, fd, ec);
          if (ec) {
            ::close(fd);
            if (share) by_address.Give(key);
          } else {
            open.fetch_add(1, std::memory_order_relaxed);
            asio::co_spawn(own, Session(std::move(s), peer, key, share != 0, own), asio::detached);
          }
        }
        if (++taken == 64) {
          taken = 0;
          co_await asio::post(own, asio::use_awaitable);
          if (stopped) co_return;
        }
      }
    }
  }

  // Ends a connection whose request was not read to its end: the answer is out; what the client
  // still sends is discarded for a moment, so that it gets to read the answer.
  static asio::awaitable<void> Linger(tcp::socket& sock, beast::flat_buffer& buf) {
    boost::system::error_code ec;
    sock.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    asio::steady_timer t(sock.get_executor(), kLingerTime);
    t.async_wait([&sock](const boost::system::error_code& e) {
      boost::system::error_code ignored;
      if (!e) sock.close(ignored);
    });
    // What comes is thrown away: it goes to one buffer of the loop's thread that every lingering
    // connection shares, so that a flood of refused requests holds no buffer apiece.
    static thread_local std::array<char, 64 * 1024> discard;
    buf.clear();
    for (size_t seen = 0; seen < kLingerBytes;) {
      size_t n = co_await sock.async_read_some(asio::buffer(discard), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      seen += n;
    }
  }

  // Reads the whole body of a request into its parser, holding its share of the bound on
  // buffered bodies: 0, the status of the refusal (413 past the route's limit, 503 past the
  // bound or a share of it, 400 for a body the parser refuses), or -1 when the connection broke
  // or was closed for its pace.
  asio::awaitable<int> ReadWholeBody(tcp::socket& sock, beast::flat_buffer& buf,
                                     http::request_parser<http::string_body>& parser, size_t limit,
                                     const std::shared_ptr<Watch>& watch, BodyBudget& budget) {
    boost::system::error_code ec;
    parser.body_limit(limit);
    auto clen = parser.content_length();
    if (clen && !budget.Cover(*clen)) co_return 503;
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      co_await http::async_write(sock, cont, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return -1;
    }
    // Each read of the body gets the body limit anew, and the body as a whole the least rate: a
    // slow body that moves is fine, one that stalls or trickles is closed.
    Pace pace;
    while (!parser.is_done()) {
      Watch::SetAt(watch, pace.Due(opts, Clock::now()));
      co_await http::async_read_some(sock, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == http::error::body_limit) co_return 413;
        // A malformed body (a chunk size past what a number holds, a broken chunk) is answered.
        if (ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
            ec != http::error::partial_message && ec != http::error::end_of_stream)
          co_return 400;
        co_return -1;
      }
      // A chunked body holds its share a piece ahead of what it has.
      size_t have = parser.get().body().size();
      pace.got = have;
      if (!clen && have > budget.Held() && !budget.Cover(std::min(limit, have + 64 * 1024))) co_return 503;
    }
    co_return 0;
  }

  // Answers a refusal met while the request's body was still unread, and ends the connection.
  asio::awaitable<void> Refuse(tcp::socket& sock, beast::flat_buffer& buf, int status) {
    if (status == 503) {
      boost::system::error_code ec;
      http::response<http::string_body> res{http::status::service_unavailable, 11};
      res.set(http::field::content_type, "application/json");
      res.set(http::field::connection, "close");
      res.body() = failure::JSONBody({"The server is busy, try again later."});
      res.prepare_payload();
      co_await http::async_write(sock, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    } else {
      co_await WriteSimple(sock, status,
                           status == 413   ? "413 Request Entity Too Large"
                           : status == 400 ? "400 Bad Request"
                                           : StatusText(status));
    }
    co_await Linger(sock, buf);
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

  // Reads what the connection has next into `buf`, as async_read_some would, except that a read
  // that leaves room in the buffer counts as having taken all the socket held: the next read
  // then waits for the socket to report more instead of trying a receive first. On a kept-alive
  // connection that try, made just after the answer went out, would find nothing before nearly
  // every request. The try is made here rather than by the reactor, whose try completes on a
  // later turn of the loop, after a wait that may take the edge of data that came since; a read
  // that the reactor made on an edge completes before the loop waits again.
  static asio::awaitable<void> ReadMore(tcp::socket& sock, beast::flat_buffer& buf, boost::system::error_code& ec) {
    auto room = buf.prepare(beast::read_size(buf, 65536));
    bool* try_now = Accepted::TryFlag(sock);
    if (try_now && *try_now) {
      ssize_t n;
      do n = ::recv(sock.native_handle(), room.data(), room.size(), MSG_DONTWAIT);
      while (n < 0 && errno == EINTR);
      if (n == 0) {
        ec = asio::error::eof;
        co_return;
      }
      if (n > 0) {
        buf.commit(static_cast<size_t>(n));
        if (static_cast<size_t>(n) < room.size()) *try_now = false;
        co_return;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec.assign(errno, boost::system::system_category());
        co_return;
      }
      *try_now = false;
    }
    size_t n = co_await sock.async_read_some(room, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    buf.commit(n);
    if (n < room.size())
      if (bool* f = Accepted::TryFlag(sock)) *f = false;
  }

  // Reads a request's head into `parser`, as http::async_read_header does, except that a head
  // the buffer holds whole (nearly every one) is parsed at once, with no turn of the loop.
  // The caller parses first (ParseHead) and comes here only when the buffer ran out.
  // Its buffer grows as RoomForHead lets it; `busy` is set, and nothing read, when the heads'
  // budget has no room for it.
  static asio::awaitable<void> ReadHead(tcp::socket& sock, beast::flat_buffer& buf,
                                        http::request_parser<http::string_body>& parser, Hold& hold, bool& busy,
                                        boost::system::error_code& ec) {
    do {
      if (!RoomForHead(buf, hold)) {
        busy = true;
        co_return;
      }
      co_await ReadMore(sock, buf, ec);
      // The peer ended the connection: between requests, or inside a head.
      if (ec == asio::error::eof) ec = parser.got_some() ? http::error::partial_message : http::error::end_of_stream;
      if (ec) co_return;
    } while (!ParseHead(buf, parser, ec));
  }

  // Runs the request's chain up to HandOff(); returns the rest of it, for the route's pool, or
  // null when the chain answered here (authentication's 401).
  std::shared_ptr<const Handler> RunHere(Response& res, Request& req, const Router::Match& m, Exchange& ex) {
    ex.can_hand_off = true;
    ex.deferred = nullptr;
    try {
      router.Serve(res, req, m);
    } catch (...) {
      // The recovery middleware answers failures; this is the last guard.
      if (!res.StatusWritten()) res.WriteHeader(500);
    }
    ex.can_hand_off = false;
    return std::move(ex.deferred);
  }

  // Runs the rest of a request's chain on the route's pool, which also lays the answer out and
  // sends it from there (`ans`).
  asio::awaitable<void> RunRest(std::shared_ptr<const Handler> rest, Response& res, Request& req, Exchange& ex,
                                bool& keep_alive, Outgoing& ans, BodyBudget& budget) {
    base::ThreadPool& pool = req.pool == Pool::kCPU ? cpu : handlers;
    bool ran = co_await OnPool(pool, [&, rest = rest.get(), this] {
      tl_cpu_pool = &cpu;
      try {
        (*rest)(res, req);
      } catch (...) {
        if (!res.StatusWritten()) res.WriteHeader(500);
      }
      tl_cpu_pool = nullptr;
      // A streamed body the handler left unread ends the connection with the answer.
      if (ex.source && !ex.source->Done()) keep_alive = false;
      // The body is done with: its share of the bound goes back before the answer is sent.
      std::string().swap(req.body);
      budget.Release();
      if (res.Hijacked()) return;
      try {
        Prepare(res, req, keep_alive, ans);
        SendNow(*ex.socket, ans);
      } catch (...) {
        // Laid out again on the I/O thread, which meets the failure there.
        ans.ready = false;
      }
    });
    if (!ran) {
      res.headers.Set("Content-Type", "application/json");
      WriteJSONFailure(res, 503, {"The server is busy, try again later."});
    }
  }

  // Sends a streamed answer: what of its header is still to go, then each part as the stream
  // makes it on `pool` (no time limit while it makes one, the body limit for each write),
  // chunked unless the connection ends with the answer. The next part is made only once the
  // last one is in the socket and the socket holds less than kStreamUnsent unsent bytes, so a
  // client that does not read stops the stream, holding one part here and little in the
  // kernel. False when the connection must end: a write failed, or the answer was cut (the
  // stream threw, the pool refused it), which the client sees as a body that stops before its
  // last chunk. `bytes` counts the body bytes made.
  asio::awaitable<bool> SendStream(tcp::socket& sock, base::ThreadPool& pool, Outgoing& ans,
                                   const std::shared_ptr<Watch>& watch, size_t& bytes) {
    boost::system::error_code ec;
    const int fd = sock.native_handle();
    int lowat = kStreamUnsent;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
    // Later answers on the connection are sent as before (0: the system's setting).
    struct Restore {
      int fd;
      ~Restore() {
        int v = 0;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &v, sizeof v);
      }
    } restore{fd};
    Watch::Set(watch, opts.body_timeout_ms);
    co_await asio::async_write(sock, ans.Rest(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    const bool chunked = ans.msg.chunked();
    std::string part, size;
    bool more = true;
    while (more) {
      // A stream that made one part far larger than usual does not keep that room for the rest.
      if (part.capacity() > 4 * kStreamPart) part = std::string();
      part.clear();
      bool failed = false;
      Watch::Set(watch, 0);
      bool ran = co_await OnPool(pool, [&] {
        try {
          while (more && part.size() < kStreamPart) more = ans.stream(part);
        } catch (...) {
          failed = true;
        }
      });
      if (!ran || failed) co_return false;
      bytes += part.size();
      std::array<asio::const_buffer, 3> b{};
      if (!chunked) {
        b[0] = asio::buffer(part);
      } else {
        // The chunk's size line and its ending are buffers of their own: appending the ending
        // to the part could copy the whole part to a buffer twice its size.
        static constexpr std::string_view kEnd = "\r\n", kEndLast = "\r\n0\r\n\r\n", kLast = "0\r\n\r\n";
        size.clear();
        if (!part.empty()) {
          char hex[20];
          int n = snprintf(hex, sizeof hex, "%zx\r\n", part.size());
          size.assign(hex, static_cast<size_t>(n));
          b[0] = asio::buffer(size);
          b[1] = asio::buffer(part);
          b[2] = asio::buffer(more ? kEnd : kEndLast);
        } else if (!more) {
          b[0] = asio::buffer(kLast);
        }
      }
      Watch::Set(watch, opts.body_timeout_ms);
      co_await asio::async_write(sock, b, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
    }
    if (ans.close) {
      sock.shutdown(tcp::socket::shutdown_send, ec);
    }
    ans.stream = nullptr;
    co_return true;
  }

  asio::awaitable<void> Session(tcp::socket sock, tcp::endpoint peer, AddressKey key, bool counted, Loop& io) {
    // Counted off however the coroutine ends (also when a shut-down loop destroys it).
    struct Count {
      Impl& s;
      AddressKey key;
      bool counted;
      ~Count() {
        s.open.fetch_sub(1, std::memory_order_relaxed);
        if (counted) s.by_address.Give(key);
      }
    } count{*this, key, counted};
    auto watch = std::make_shared<Watch>(io);
    watch->tick = Tick();
    watch->sock = &sock;
    // Declared after the socket, so it runs first: the timer lets go of the socket before
    // the socket is gone, and a hijacked connection is no longer watched.
    struct Unwatch {
      Watch& w;
      ~Unwatch() {
        w.sock = nullptr;
        w.timer.cancel();
      }
    } unwatch{*watch};
    beast::flat_buffer buf;
    // Room for a whole usual request head (cookies and tokens make many longer than the 512
    // bytes a first read would take): one read instead of two, and one turn of the loop.
    buf.reserve(4096);
    // A buffer that grew for a large head is freed as the connection ends, and counted for the
    // hand-back of memory to the system.
    struct FreeBuffer {
      Impl& s;
      Loop& io;
      beast::flat_buffer& b;
      ~FreeBuffer() {
        size_t cap = b.capacity();
        if (cap <= kHeadKeep) return;
        b = beast::flat_buffer();
        s.FreedHead(io, cap);
      }
    } free_buffer{*this, io, buf};
    // The room of the head being read, beyond a usual head's, held of the heads' budget.
    Hold head_room{&heads, key};
    boost::system::error_code ec;
    std::string remote = peer.address().to_string() + ":" + std::to_string(peer.port());
    // Answers go out at once on a connection that carries more than one. A connection that
    // closes after its answer needs no such option: the close pushes out what is queued.
    bool no_delay = false;
    Outgoing ans;  // the answer being sent; its buffers are kept from one request to the next
    auto exchange = std::make_shared<Exchange>();
    exchange->socket = &sock;
    exchange->io = &io;
    exchange->loop = io.state;
    for (bool first = true;; first = false) {
      if (buf.size() == 0) {
        // Between requests: the idle limit until the next one begins (the head limit for the
        // first, which a client that connects and sends nothing is already late with).
        Watch::Set(watch, first ? opts.header_timeout_ms : opts.idle_timeout_ms);
        co_await ReadMore(sock, buf, ec);
        if (ec) co_return;
      }
      // From the first byte of a request to the end of its head.
      Watch::Set(watch, opts.header_timeout_ms);
      http::request_parser<http::string_body> parser;
      parser.header_limit(1 << 20);
      parser.body_limit(boost::none);
      bool busy = false;
      if (!ParseHead(buf, parser, ec)) co_await ReadHead(sock, buf, parser, head_room, busy, ec);
      // A head that is not served has nothing in the buffer to keep: the room goes back now,
      // not only after the answer's linger.
      if (busy || ec) buf.clear();
      AfterHead(io, buf, head_room);
      if (busy) {
        co_await Refuse(sock, buf, 503);
        co_return;
      }
      if (ec) {
        if (ec == http::error::header_limit) {
          co_await WriteSimple(sock, 431, "431 Request Header Fields Too Large");
          co_await Linger(sock, buf);
        }
        else if (ec != http::error::end_of_stream && ec != asio::error::eof &&
                 ec != asio::error::connection_reset && ec != asio::error::operation_aborted)
          co_await WriteSimple(sock, 400, "400 Bad Request");
        co_return;
      }

      if (!no_delay && parser.get().keep_alive()) {
        sock.set_option(tcp::no_delay(true), ec);
        no_delay = true;
      }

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
      // The one route lookup of this request: it sets the body limit and is served below.
      Router::Match m = router.Peek(req);
      size_t limit = m.max_body ? m.max_body : opts.max_body;
      auto clen = parser.content_length();
      if (clen && *clen > limit) {
        co_await Refuse(sock, buf, 413);
        co_return;
      }
      bool keep_alive = parser.get().keep_alive();
      // What is decided on the head comes before the body: the route, the chain up to its
      // hand-off and the route's admit check. Only a chain without a hand-off, run here whole,
      // has its body read first.
      const bool body_follows = !parser.is_done();
      const bool head_first = body_follows && !(m.kind == Router::Match::kRoute && !m.hands_off);
      BodyBudget budget{{&bodies, key}, {nullptr, key}};
      // The bodies of requests of no known client have a share of their own; a body read
      // before its chain ran is of no known client.
      auto share_by_client = [&] {
        if (opts.client_of && (!head_first || opts.client_of(req).empty())) budget.anonymous.budget = &anonymous_bodies;
      };
      if (body_follows && !head_first) {
        share_by_client();
        int refused = co_await ReadWholeBody(sock, buf, parser, limit, watch, budget);
        if (refused) budget.Release();  // a refused body holds nothing while its answer lingers
        if (refused > 0) co_await Refuse(sock, buf, refused);
        if (refused) co_return;
      }
      // The message as parsed (an upgrade answers from it) and its body go to the request once
      // the body is read: here, unless it is read after the head's checks.
      auto take_body = [&] {
        exchange->raw = parser.release();
        req.body = std::move(exchange->raw.body());
        exchange->raw.body().clear();
      };
      if (!head_first) take_body();
      req.exchange = exchange;
      exchange->source = nullptr;

      Response res;
      // A handler takes as long as it takes (a WebSocket it takes over is no longer watched).
      Watch::Set(watch, 0);
      ans.Reset();
      auto rest = RunHere(res, req, m, *exchange);
      if (rest && m.admit && head_first) {
        bool ran = co_await OnPool(handlers, [&] {
          try {
            (*m.admit)(res, req);
          } catch (...) {
            if (!res.StatusWritten()) res.WriteHeader(500);
          }
        });
        if (!ran) {
          co_await Refuse(sock, buf, 503);
          co_return;
        }
        if (res.StatusWritten()) rest = nullptr;
      }
      // A request refused on its head: the answer ends the connection, whose body is never read.
      bool unread = head_first && !rest;
      std::optional<StreamSlot> slot;
      std::optional<http::request_parser<http::buffer_body>> streamed;
      std::optional<StreamSource> source;
      if (head_first && rest) {
        if (m.stream_body) {
          // The handler reads the body from the connection as it comes, on a pool thread: only
          // so many at once, and of those only a share per address and per client.
          std::string client = opts.client_of ? opts.client_of(req) : std::string();
          if (!TakeStream(key, client)) {
            co_await Refuse(sock, buf, 503);
            co_return;
          }
          slot.emplace(*this, key, std::move(client));
          streamed.emplace(std::move(parser));
          streamed->body_limit(limit);
          if (beast::iequals(streamed->get()[http::field::expect], "100-continue")) {
            http::response<http::empty_body> cont{http::status::continue_, 11};
            co_await http::async_write(sock, cont, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
          }
          source.emplace(sock, buf, *streamed, opts);
          exchange->source = &*source;
          exchange->raw = {};
        } else {
          share_by_client();
          int refused = co_await ReadWholeBody(sock, buf, parser, limit, watch, budget);
          if (refused) budget.Release();  // a refused body holds nothing while its answer lingers
          if (refused > 0) co_await Refuse(sock, buf, refused);
          if (refused) co_return;
          Watch::Set(watch, 0);
          take_body();
        }
      }
      if (unread) keep_alive = false;
      if (rest) co_await RunRest(std::move(rest), res, req, *exchange, keep_alive, ans, budget);
      slot.reset();  // the handler no longer reads the body
      if (source && !source->Done()) {
        // Also when the pool refused the handler: what is left of the body ends the connection.
        unread = true;
        keep_alive = false;
      }
      exchange->source = nullptr;
      std::string().swap(req.body);
      budget.Release();
      req.exchange.reset();
      if (res.Hijacked()) co_return;  // the connection belongs to the upgrade now

      if (!ans.ready) Prepare(res, req, keep_alive, ans);
      // The answer goes out as far as the socket takes it at once, and only what is left waits
      // for the socket: a whole answer costs no turn of the loop. One that ends the connection
      // goes out with the end of the stream, so that this side closes first (as the client
      // expects) and not only after the loop's next turn, by which time the client has often
      // closed and must then hold the TIME_WAIT of the connection, slowing its next connects.
      if (!ans.stream) SendNow(sock, ans);
      if (ans.stream) {
        base::ThreadPool& pool = req.pool == Pool::kCPU ? cpu : handlers;
        size_t bytes = 0;
        bool go_on = co_await SendStream(sock, pool, ans, watch, bytes);
        ans.stream = nullptr;  // what the stream held is freed before the trim
        TrimSoon(io, bytes);
        if (go_on && unread) co_await Linger(sock, buf);
        if (!go_on || ans.close) co_return;
        continue;
      }
      if (ans.Pending()) {
        // A client that does not take its answer is closed like one that stalls its body.
        Watch::Set(watch, opts.body_timeout_ms);
        if (ans.msg.chunked()) {
          // A handler that asked for chunks gets Beast's encoding of them.
          if (ans.head) {
            http::response_serializer<http::string_body> sr{ans.msg};
            co_await http::async_write_header(sock, sr, asio::redirect_error(asio::use_awaitable, ec));
          } else {
            co_await http::async_write(sock, ans.msg, asio::redirect_error(asio::use_awaitable, ec));
          }
        } else {
          co_await asio::async_write(sock, ans.Rest(), asio::redirect_error(asio::use_awaitable, ec));
        }
      }
      if (ans.msg.body().size() >= kTrimAfter) {
        size_t bytes = ans.msg.body().size();
        ans.msg.body() = std::string();
        TrimSoon(io, bytes);
      }
      // Closing the socket (when the coroutine returns) sends what is queued and then the
      // end of the stream, as a shutdown would: no call of its own is needed.
      if (!ec && unread) co_await Linger(sock, buf);
      if (ec || ans.close) co_return;
    }
  }
};

Server::Server(const Router& root, ServerOptions opts)
    : impl_(std::make_unique<Impl>(root, std::move(opts), AllowedCPUs())) {}

Server::~Server() { Stop(); }

std::string Server::Listen() {
  Impl& s = *impl_;
  if (s.Listening()) return "";
  tcp::endpoint ep;
  if (s.opts.address.empty()) {
    // Every interface, IPv4 too through the IPv6 socket; IPv4 alone where IPv6 is missing.
    ep = tcp::endpoint(tcp::v6(), s.opts.port);
    int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0)
      ep = tcp::endpoint(tcp::v4(), s.opts.port);
    else
      ::close(probe);
  } else {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(s.opts.address, ec);
    if (ec) return "listen tcp " + s.opts.address + ": " + ec.message();
    ep = tcp::endpoint(addr, s.opts.port);
  }
  return s.OpenListeners(ep);
}

uint16_t Server::Port() const {
  const Impl& s = *impl_;
  if (!s.Listening()) return 0;
  boost::system::error_code ec;
  auto ep = s.ios[0]->acceptor->local_endpoint(ec);
  return ec ? 0 : ep.port();
}

std::string Server::Serve() {
  Impl& s = *impl_;
  if (!s.Listening()) {
    std::string err = Listen();
    if (!err.empty()) return err;
  }
  {
    std::lock_guard l(s.serve_mu);
    if (s.stopped) return "";
    s.serving = true;
  }
  for (auto& io : s.ios) asio::co_spawn(*io, s.Accept(*io), asio::detached);
  auto loop = [&s](Loop& io) {
    tl_io_server = &s;
    tl_loop = io.state.get();
    for (;;) {
      try {
        io.run();
        break;
      } catch (...) {
        // A WebSocket callback let an exception out: it loses only its own connection.
      }
    }
    tl_io_server = nullptr;
    tl_loop = nullptr;
  };
  std::vector<std::thread> threads;
  for (size_t i = 1; i < s.ios.size(); ++i) threads.emplace_back(loop, std::ref(*s.ios[i]));
  loop(*s.ios[0]);
  for (auto& t : threads) t.join();
  s.CloseListeners();
  // Stopped from one of its own threads, the hooks had no turn before the loops ended.
  s.RunHooks();
  // Requests still on a pool end there (handlers before the CPU work they may wait for).
  s.handlers.Shutdown();
  s.cpu.Shutdown();
  {
    std::lock_guard l(s.serve_mu);
    s.serving = false;
  }
  s.serve_cv.notify_all();
  return s.stopped ? "" : "server stopped";
}

void Server::OnStop(std::function<void()> hook) {
  std::lock_guard l(impl_->hooks_mu);
  impl_->hooks.push_back(std::move(hook));
}

void Server::Stop() {
  Impl& s = *impl_;
  std::unique_lock l(s.serve_mu);
  if (!s.stopped.exchange(true)) {
    if (s.serving && !s.OnOwnThread()) {
      l.unlock();
      s.EndInOrder();
      l.lock();
    }
    for (auto& io : s.ios) io->stop();
  }
  if (s.OnOwnThread()) return;  // Serve's thread joins this one
  s.serve_cv.wait(l, [&] { return !s.serving; });
}

}  // namespace web
