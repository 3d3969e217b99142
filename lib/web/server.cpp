// The HTTP/1.1 server. One single-threaded event loop per CPU; each loop accepts on the one
// listening socket (through a descriptor of its own) and keeps what it accepted, so accepting
// is spread over every loop and a connection costs no hop between threads. A loop that holds
// clearly more connections than the least busy one pauses accepting for a moment, so a burst
// (many keep-alive connections at once) spreads too. A connection stays on its loop, one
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

#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <thread>

#include "base/pool.hpp"
#include "web/beast_internal.hpp"
#include "web/web.hpp"
#include "web/web_internal.hpp"

namespace web {

using namespace detail;

namespace {

// The CPU pool of the server whose handler pool runs the calling thread (for RunCPU).
thread_local base::ThreadPool* tl_cpu_pool = nullptr;
// The server whose event loop runs on the calling thread.
thread_local const void* tl_io_server = nullptr;


// "HTTP/1.1 <status> <reason>\r\n", every field as "<name>: <value>\r\n", then "\r\n".
void WireHeader(const http::response<http::string_body>& m, std::string& out) {
  out.clear();
  unsigned code = m.result_int();
  char line[13] = {'H', 'T', 'T', 'P', '/', char('0' + m.version() / 10), '.', char('0' + m.version() % 10), ' ',
                   char('0' + code / 100), char('0' + (code / 10) % 10), char('0' + code % 10), ' '};
  out.append(line, sizeof line);
  out += m.reason();
  out += "\r\n";
  for (const auto& f : m) {
    out += f.name_string();
    out += ": ";
    out += f.value();
    out += "\r\n";
  }
  out += "\r\n";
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
  size_t sent = 0;
  // A body made while it is sent (Response::Stream): the header goes out as laid out here,
  // the parts after it as the stream makes them.
  Response::BodyStream stream;

  void Reset() {
    msg = {};
    wire.clear();
    head = close = ready = false;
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
    out.insert(k, v);
  }
  if (!has_date) out.set(http::field::date, HttpDate());
  o.head = beast::iequals(req.method, "HEAD");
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
  if (!o.ready || (o.msg.chunked() && !o.stream)) return;
  const int fd = sock.native_handle();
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
    ssize_t n = ::sendmsg(fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    o.sent += static_cast<size_t>(n);
  }
  if (o.close && !o.stream) ::shutdown(fd, SHUT_WR);
}

// How much of a streamed body is made before it is written: parts of about this size keep the
// hops between the pool and the loop few and the memory held small.
constexpr size_t kStreamPart = 256 * 1024;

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

  static void Arm(const std::shared_ptr<Watch>& w, Clock::time_point now) {
    w->armed = true;
    w->timer.expires_at(std::min(w->deadline, now + w->tick));
    w->timer.async_wait([w](const boost::system::error_code& ec) {
      if (ec == asio::error::operation_aborted) return;  // the connection has ended
      w->armed = false;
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
};

bool OutOfDescriptors(const boost::system::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open ||
         ec == boost::system::errc::too_many_files_open_in_system ||
         ec == boost::system::errc::no_buffer_space || ec == boost::system::errc::not_enough_memory;
}

}  // namespace

Middleware HandOff() {
  return [](Handler next) -> Handler {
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
  };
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
  Loop() : asio::io_context(1) {}
  void Shutdown() { shutdown(); }
  // Connections this loop holds (counted when accepted for it, so a burst is seen at once).
  std::atomic<size_t> live{0};
  // What it accepts on while serving: the listening socket itself for the first loop (on
  // whose reactor it already is), a descriptor of its own (`dup`) for each other loop.
  tcp::acceptor* acceptor = nullptr;
  std::unique_ptr<tcp::acceptor> dup;
};

struct Server::Impl {
  const Router& router;
  ServerOptions opts;
  std::vector<std::unique_ptr<Loop>> ios;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> keep;
  tcp::acceptor acceptor;  // the listening socket, bound once; the loops accept on dups of it
  base::ThreadPool handlers;
  base::ThreadPool cpu;

  std::atomic<bool> stopped{false};
  // Connections open on every loop together (what max_connections bounds).
  std::atomic<size_t> open{0};
  // Whether accepting is paused for want of descriptors (logged once per episode).
  std::atomic<bool> starved{false};
  std::mutex serve_mu;
  std::condition_variable serve_cv;
  bool serving = false;

  Impl(const Router& r, ServerOptions o, size_t cpus)
      : router(r),
        opts(std::move(o)),
        ios(MakeLoops(opts.io_threads ? opts.io_threads : cpus)),
        acceptor(*ios[0]),
        handlers(HandlerPoolOptions(opts, cpus)),
        cpu(CPUPoolOptions(opts, cpus)) {
    for (auto& io : ios) keep.push_back(asio::make_work_guard(*io));
  }

  ~Impl() {
    // Pools first (their tasks resume on the loops), then the loops, which destroy the
    // coroutines still waiting on them.
    handlers.Shutdown();
    cpu.Shutdown();
    boost::system::error_code ec;
    CloseLoopAcceptors();
    acceptor.close(ec);
    keep.clear();
    for (auto& io : ios) io->Shutdown();
  }

  static std::vector<std::unique_ptr<Loop>> MakeLoops(size_t n) {
    std::vector<std::unique_ptr<Loop>> v;
    for (size_t i = 0; i < std::max<size_t>(1, n); ++i) v.push_back(std::make_unique<Loop>());
    return v;
  }

  bool OnOwnThread() const { return tl_io_server == this || handlers.InPool() || cpu.InPool(); }

  void CloseLoopAcceptors() {
    boost::system::error_code ec;
    for (auto& io : ios) {
      if (io->dup) io->dup->close(ec);
    }
  }

  // Gives every loop but the first a descriptor of the listening socket of its own: one
  // reactor watching two descriptors of one socket would wake twice for each connection.
  std::string OpenLoopAcceptors() {
    ios[0]->acceptor = &acceptor;
    for (size_t i = 1; i < ios.size(); ++i) {
      Loop& io = *ios[i];
      int fd = ::dup(acceptor.native_handle());
      if (fd < 0) return std::string("listen: dup: ") + strerror(errno);
      boost::system::error_code ec;
      io.dup = std::make_unique<tcp::acceptor>(io);
      io.dup->assign(acceptor.local_endpoint(ec).protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        return "listen: " + ec.message();
      }
      io.acceptor = io.dup.get();
    }
    return "";
  }

  // Whether `own` holds clearly more connections than the least busy loop.
  bool Busier(const Loop& own) const {
    size_t mine = own.live.load(std::memory_order_relaxed), low = mine;
    for (const auto& io : ios) low = std::min(low, io->live.load(std::memory_order_relaxed));
    return mine > low + 4 + low / 4;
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

  asio::awaitable<void> Accept(Loop& own) {
    const size_t cap = Cap();
    tcp::acceptor& a = *own.acceptor;
    asio::steady_timer pause(own);
    for (;;) {
      boost::system::error_code ec;
      // A loop clearly busier than the least busy one leaves the next connections to the
      // others for a moment: every loop is woken by a connection, and the least busy one
      // always accepts. So a burst that one loop would take whole (many keep-alive
      // connections at once) still spreads, while a connection never moves between threads.
      if (Busier(own)) {
        pause.expires_after(std::chrono::microseconds(200));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (stopped) co_return;
        continue;
      }
      tcp::endpoint peer;
      tcp::socket s = co_await a.async_accept(peer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (stopped || ec == asio::error::operation_aborted) co_return;
        // Out of descriptors: the connection stays in the backlog and would fail again at
        // once, so accepting pauses rather than spins; connections that end free descriptors.
        if (OutOfDescriptors(ec) && !starved.exchange(true))
          Log("http: accept: " + ec.message() + "; pausing accepts until descriptors are free");
        pause.expires_after(std::chrono::milliseconds(std::max<uint32_t>(1, opts.accept_pause_ms)));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (stopped) co_return;
        continue;
      }
      if (starved.load(std::memory_order_relaxed) && starved.exchange(false)) Log("http: accepting again");
      if (cap && open.load(std::memory_order_relaxed) >= cap) {
        // Over the cap: refused at once, before it costs a coroutine or a buffer.
        s.close(ec);
        continue;
      }
      open.fetch_add(1, std::memory_order_relaxed);
      own.live.fetch_add(1, std::memory_order_relaxed);
      asio::co_spawn(own, Session(std::move(s), peer, own), asio::detached);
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

  // Runs the request's chain: up to HandOff() here, the rest on the route's pool.
  // The part on a pool lays the answer out and sends it from there (`ans`).
  asio::awaitable<void> Run(Response& res, Request& req, const Router::Match& m, Exchange& ex, bool keep_alive,
                            Outgoing& ans) {
    ex.can_hand_off = true;
    ex.deferred = nullptr;
    try {
      router.Serve(res, req, m);
    } catch (...) {
      // The recovery middleware answers failures; this is the last guard.
      if (!res.StatusWritten()) res.WriteHeader(500);
    }
    ex.can_hand_off = false;
    std::shared_ptr<const Handler> rest = std::move(ex.deferred);
    if (!rest) co_return;
    base::ThreadPool& pool = req.pool == Pool::kCPU ? cpu : handlers;
    bool ran = co_await OnPool(pool, [&, rest = rest.get(), this] {
      tl_cpu_pool = &cpu;
      try {
        (*rest)(res, req);
      } catch (...) {
        if (!res.StatusWritten()) res.WriteHeader(500);
      }
      tl_cpu_pool = nullptr;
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
  // chunked unless the connection ends with the answer. False when the connection must end: a
  // write failed, or the answer was cut (the stream threw, the pool refused it), which the
  // client sees as a body that stops before its last chunk.
  asio::awaitable<bool> SendStream(tcp::socket& sock, base::ThreadPool& pool, Outgoing& ans,
                                   const std::shared_ptr<Watch>& watch) {
    boost::system::error_code ec;
    Watch::Set(watch, opts.body_timeout_ms);
    co_await asio::async_write(sock, ans.Rest(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    const bool chunked = ans.msg.chunked();
    std::string part, size;
    bool more = true;
    while (more) {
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
      std::array<asio::const_buffer, 3> b{};
      if (!chunked) {
        b[0] = asio::buffer(part);
      } else {
        size.clear();
        if (!part.empty()) {
          char hex[20];
          int n = snprintf(hex, sizeof hex, "%zx\r\n", part.size());
          size.assign(hex, static_cast<size_t>(n));
          part += "\r\n";
        }
        b[0] = asio::buffer(size);
        b[1] = asio::buffer(part);
        if (!more) b[2] = asio::buffer(std::string_view("0\r\n\r\n"));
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

  asio::awaitable<void> Session(tcp::socket sock, tcp::endpoint peer, Loop& io) {
    // Counted off however the coroutine ends (also when a shut-down loop destroys it).
    struct Count {
      Loop& io;
      std::atomic<size_t>& open;
      ~Count() {
        io.live.fetch_sub(1, std::memory_order_relaxed);
        open.fetch_sub(1, std::memory_order_relaxed);
      }
    } count{io, open};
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
    boost::system::error_code ec;
    std::string remote = peer.address().to_string() + ":" + std::to_string(peer.port());
    // Answers go out at once on a connection that carries more than one. A connection that
    // closes after its answer needs no such option: the close pushes out what is queued.
    bool no_delay = false;
    Outgoing ans;  // the answer being sent; its buffers are kept from one request to the next
    auto exchange = std::make_shared<Exchange>();
    exchange->socket = &sock;
    exchange->io = &io;
    for (bool first = true;; first = false) {
      if (buf.size() == 0) {
        // Between requests: the idle limit until the next one begins (the head limit for the
        // first, which a client that connects and sends nothing is already late with).
        Watch::Set(watch, first ? opts.header_timeout_ms : opts.idle_timeout_ms);
        size_t n = co_await sock.async_read_some(buf.prepare(beast::read_size(buf, 65536)),
                                                 asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        buf.commit(n);
      }
      // From the first byte of a request to the end of its head.
      Watch::Set(watch, opts.header_timeout_ms);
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
        // Each read of the body gets the body limit anew: a slow body that moves is fine,
        // one that stalls is closed.
        while (!parser.is_done()) {
          Watch::Set(watch, opts.body_timeout_ms);
          co_await http::async_read_some(sock, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
          if (ec) {
            if (ec == http::error::body_limit)
              co_await WriteSimple(sock, 413, "413 Request Entity Too Large");
            co_return;
          }
        }
      }
      bool keep_alive = parser.get().keep_alive();
      exchange->raw = parser.release();
      req.body = std::move(exchange->raw.body());
      exchange->raw.body().clear();
      req.exchange = exchange;

      Response res;
      // A handler takes as long as it takes (a WebSocket it takes over is no longer watched).
      Watch::Set(watch, 0);
      ans.Reset();
      co_await Run(res, req, m, *exchange, keep_alive, ans);
      req.exchange.reset();
      if (res.Hijacked()) co_return;  // the connection belongs to the upgrade now

      if (!ans.ready) Prepare(res, req, keep_alive, ans);
      if (ans.stream) {
        base::ThreadPool& pool = req.pool == Pool::kCPU ? cpu : handlers;
        if (!co_await SendStream(sock, pool, ans, watch) || ans.close) co_return;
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
      // Closing the socket (when the coroutine returns) sends what is queued and then the
      // end of the stream, as a shutdown would: no call of its own is needed.
      if (ec || ans.close) co_return;
    }
  }
};

Server::Server(const Router& root, ServerOptions opts)
    : impl_(std::make_unique<Impl>(root, std::move(opts), AllowedCPUs())) {}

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
  // SO_REUSEADDR lets a restart bind past connections in TIME_WAIT; without SO_REUSEPORT a
  // second listener on the port is refused instead of sharing it.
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
  Impl& s = *impl_;
  if (!s.acceptor.is_open()) {
    std::string err = Listen();
    if (!err.empty()) return err;
  }
  {
    std::lock_guard l(s.serve_mu);
    if (s.stopped) return "";
    s.serving = true;
  }
  if (std::string err = s.OpenLoopAcceptors(); !err.empty()) {
    s.CloseLoopAcceptors();
    std::lock_guard l(s.serve_mu);
    s.serving = false;
    s.serve_cv.notify_all();
    return err;
  }
  for (auto& io : s.ios) asio::co_spawn(*io, s.Accept(*io), asio::detached);
  auto loop = [&s](asio::io_context& io) {
    tl_io_server = &s;
    for (;;) {
      try {
        io.run();
        break;
      } catch (...) {
        // A WebSocket callback let an exception out: it loses only its own connection.
      }
    }
    tl_io_server = nullptr;
  };
  std::vector<std::thread> threads;
  for (size_t i = 1; i < s.ios.size(); ++i) threads.emplace_back(loop, std::ref(*s.ios[i]));
  loop(*s.ios[0]);
  for (auto& t : threads) t.join();
  boost::system::error_code ec;
  s.CloseLoopAcceptors();
  s.acceptor.close(ec);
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

void Server::Stop() {
  Impl& s = *impl_;
  std::unique_lock l(s.serve_mu);
  if (!s.stopped.exchange(true)) {
    for (auto& io : s.ios) io->stop();
  }
  if (s.OnOwnThread()) return;  // Serve's thread joins this one
  s.serve_cv.wait(l, [&] { return !s.serving; });
}

}  // namespace web
