// The HTTP layer of the servers: request/response facade, router with middleware chains,
// a Beast server with one I/O thread per CPU and bounded pools for the handlers, and
// WebSocket upgrades.
//
// Nothing of Boost appears here, so product code compiles without the heavy headers.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

namespace detail {
struct Exchange;  // the connection-side state of one request (socket, raw message)
class RouterImpl;
struct Entry;
}  // namespace detail

// Where the part of a request's chain inside HandOff() runs.
enum class Pool {
  kHandler,  // the handler pool: handlers that block (databases, peers, waits)
  kCPU,      // the small CPU pool: CPU-heavy work (password hashing), bounded so it cannot
             // take the handler pool's threads; a full queue is answered with 503
};

// Header fields; names compare without regard to letter case, order of arrival is kept.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of the field, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Every value of the field, in order.
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every value of the field with this one.
  void Set(std::string_view name, std::string_view value);
  // Appends one more value.
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<Field>& All() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// Values that middlewares hand on to later middlewares and to the handler
// (for example the logged-in client and its role).
class Context {
 public:
  void Set(std::string key, std::any value);
  bool Has(std::string_view key) const;
  // The value when present and of type T, else nullptr.
  template <typename T>
  const T* Get(std::string_view key) const {
    const std::any* v = find(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }
  // A text value (std::string or const char*), or nullopt.
  std::optional<std::string> Text(std::string_view key) const;

 private:
  const std::any* find(std::string_view key) const;
  std::vector<std::pair<std::string, std::any>> values_;
};

class Request {
 public:
  std::string method;       // as sent, e.g. "GET"; on a route that takes the method override,
                            // the method it names (RouteOptions::method_override)
  std::string target;       // the request target as sent: path and query
  std::string path;         // the path, percent-decoded, without the query
  std::string raw_query;    // the text after "?", without it; "" when none
  std::string version = "1.1";
  Headers headers;
  // The whole body, read before the handler runs; empty for a route that streams its body
  // (RouteOptions::stream_body), whose handler reads it with ReadBody.
  std::string body;
  std::string remote_addr;  // "ip:port" of the peer
  Context ctx;

  // The path variable named `{name}` in the matched route's template.
  std::optional<std::string> Var(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Vars() const { return vars_; }
  void SetVar(std::string name, std::string value);  // for the router and for tests

  // One query parameter, percent-decoded ("" when absent).
  std::string Query(std::string_view name) const;

  // Whether this request asks for a WebSocket upgrade.
  bool IsWebSocketUpgrade() const;

  // Reads the next bytes of the body, at most n, into buf: the count, 0 at the end of the
  // body, -1 when it broke off (the client went away, stalled past the body time limit or
  // sent slower than min_body_rate, a malformed chunk, more than the route's limit). On a
  // streaming route the bytes come from the connection as they arrive (on a pool thread;
  // blocking), so the handler holds one piece at a time; elsewhere from `body`. A streamed
  // body not read to its end closes the connection after the answer.
  long ReadBody(char* buf, size_t n);

  // The pool the matched route asked for (set by the router; read by HandOff()).
  Pool pool = Pool::kHandler;

  // The connection side, set by the server; null for requests built by hand (tests).
  std::shared_ptr<detail::Exchange> exchange;

 private:
  std::vector<std::pair<std::string, std::string>> vars_;
  size_t body_read_ = 0;  // what ReadBody has handed out of `body`
};

// The answer. A handler sets status and headers and writes the whole body.
class Response {
 public:
  Headers headers;

  // Sets the status once; later calls do not change it (as once the status line was sent).
  void WriteHeader(int status);
  // Appends body bytes; the status becomes 200 when none was written yet.
  void Write(std::string_view data);
  // Replaces the body (one write).
  void SetBody(std::string data);

  // A body made while it is sent, for answers too long to hold at once: `next` appends the
  // next part of the body to its argument and returns whether more follows. The server calls
  // it on the route's pool between writes, and sends the parts chunked (to an HTTP/1.0 client,
  // until the connection closes); so a long answer holds one part in memory, not the whole.
  // A `next` that throws cuts the answer short: the connection closes. Replaces any body.
  // The server asks for parts until its argument holds at least kStreamPart bytes or the stream
  // ends: a stream whose parts are each at least that large, handed over into the argument
  // while it is empty (a swap), has every part sent without being copied.
  using BodyStream = std::function<bool(std::string&)>;
  void Stream(BodyStream next);
  bool Streaming() const { return static_cast<bool>(stream_); }
  // Moves the stream out (the server, when it sends the answer).
  BodyStream TakeStream() { return std::move(stream_); }
  // Runs the stream to its end into the body, for answers that no server sends (tests, and
  // middlewares that must see the whole body).
  void DrainStream();

  int Status() const { return status_; }  // 200 until a status is written
  bool StatusWritten() const { return status_written_; }
  const std::string& Body() const { return body_; }
  // Moves the body out (the server, when it sends the answer).
  std::string TakeBody() { return std::move(body_); }
  // The bytes of the most recent Write or SetBody (what a request logger reports); valid until
  // the body changes.
  std::string_view LastWrite() const {
    return has_last_ ? std::string_view(body_).substr(last_from_) : std::string_view();
  }

  // Set when a WebSocket took over the connection; the server then sends nothing more.
  bool Hijacked() const { return hijacked_; }
  void MarkHijacked() { hijacked_ = true; }

 private:
  int status_ = 200;
  bool status_written_ = false;
  bool hijacked_ = false;
  std::string body_;
  // The last write is the tail of the body from last_from_: no copy of it is kept.
  size_t last_from_ = 0;
  bool has_last_ = false;
  BodyStream stream_;
};

using Handler = std::function<void(Response&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// The hand-off point of a chain. Everything the chain runs before it (authentication and its
// 401) runs on the connection's I/O thread; everything after it runs on a pool thread (the
// route's Pool), which then also sends as much of the answer as the socket takes at once;
// the I/O thread sends the rest and goes on with the connection. So a middleware placed
// before it must not look at the answer after calling next: the answer is not written yet. For requests that no server handed over (built by hand, tests) and on a
// pool thread already, it calls next at once.
Middleware HandOff();

// Runs fn on the CPU pool of the server whose handler thread calls it, and waits for it; an
// exception of fn reaches the caller. Runs fn at once on any other thread (a CPU thread
// already, tools, start-up, tests). false, fn not run, when the CPU pool's queue is full.
bool RunCPU(const std::function<void()>& fn);

// The standard reason phrase of a status ("Not Found"), "" for a status without one.
std::string_view StatusText(int status);
// The current time as an HTTP Date field value ("Sun, 06 Nov 1994 08:49:37 GMT"); formatted once
// per second and thread.
const std::string& HttpDate();

// Writes status and the failure body of the texts (failure::JSONBody):
// {"errors":[texts...],"result":"FAILURE"}.
void WriteJSONFailure(Response& w, int status, const std::vector<std::string>& errors);

// The size of the parts a streamed body is sent in (see Answer::Stream): parts of about this
// size keep the hops between the pool and the loop few and the memory held small.
inline constexpr size_t kStreamPart = 256 * 1024;

// Cleans a URL path: doubled "/" and "." / ".." segments removed; a trailing "/" kept;
// "" becomes "/".
std::string CleanPath(std::string_view path);
// Whether CleanPath leaves the path as it is, worked out without making the cleaned copy.
bool IsCleanPath(std::string_view path);

// A router: routes are tried in registration order. A template is split into segments at
// "/"; a `{name}` segment matches one non-empty segment, any other segment matches itself.
// A trailing "/" is significant. Sub-routers (PathPrefix) are tried in the order they were
// made, among the router's own routes and mounts.
//
// The root router answers by itself, with no middleware: 301 to the cleaned path (query kept)
// for a path not in canonical form, 405 (empty body) for a path that some route matches only
// with another method, and 404 "404 page not found\n" for a path nothing matches.
//
// The server decides on a request's head alone, before any byte of its body is read: the
// route (301/404/405), the declared length (413), the part of the chain before HandOff()
// (authentication's 401) and, for a request with a body, the route's `admit` check (the
// caller's right, 403). A refusal
// closes the connection (the body is never read: what the client still sends is discarded for
// a moment, so that it gets to read the answer). Only then is the body read, into `body`, or
// for a streaming route not at all (Request::ReadBody). A chain without HandOff() runs wholly
// on the I/O thread; its body is read before it.
// Per-route choices.
struct RouteOptions {
  Pool pool = Pool::kHandler;
  // Largest request body of the route (0: the server's max_body). A larger declared length
  // is answered 413 before any of the body is read; a chunked body stops at the limit.
  size_t max_body = 0;
  // The body is not read before the handler: the handler reads it with Request::ReadBody as
  // it arrives (uploads that go straight to a file), and it is not held in memory.
  bool stream_body = false;
  // A check of a request whose body follows, before the body is read: it runs on the handler
  // pool (it may read a database) once the chain has reached HandOff(), with the context the
  // middlewares before it set (the caller); writing a status refuses the request, and its body
  // is never read. The rest of the chain sees the context it leaves.
  Handler admit;
  // The route is served with the method an "X-HTTP-Method-Override" field names (one field,
  // a method token), for clients that can send only some methods: the upload protocol's. The
  // router puts it in Request::method before the route's chain runs, so every check sees the
  // method the handler runs, and only when the overridden method still reaches a route that
  // takes it; elsewhere the field is ignored. HEAD is neither overridden nor an override: the
  // answer's framing follows the method the client sent.
  bool method_override = false;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // A route for one method (compared in upper case) and a template relative to this router's
  // prefix, e.g. Handle("GET", "/clusters/{id}", h) on the "/api" sub-router.
  void Handle(std::string_view method, std::string_view tmpl, Handler h, RouteOptions o = {});
  // A route for every method.
  void HandleAny(std::string_view tmpl, Handler h, RouteOptions o = {});
  // Every method and every path that begins with `prefix` (relative to this router's prefix),
  // e.g. "/recipes/templates/upload/". `max_body` bounds the request body (0: server default).
  void Mount(std::string_view prefix, Handler h, size_t max_body = 0);
  void Mount(std::string_view prefix, Handler h, RouteOptions o);
  // A sub-router for the paths under `prefix` ("/api"); it is owned by this router.
  Router& PathPrefix(std::string_view prefix);
  // Appends a middleware; the first appended is the outermost. It wraps every route of this
  // router and of its sub-routers, when a route matches.
  void Use(Middleware m);

  // What a request reaches, without calling it: the body limit of the match (0 = default),
  // its pool, and whether any route matches. The server looks the route up once, before it
  // reads the body, and serves the request with that match.
  struct Match {
    enum Kind { kRoute, kRedirect, kNotFound, kMethodNotAllowed } kind = kNotFound;
    size_t max_body = 0;
    Pool pool = Pool::kHandler;
    bool stream_body = false;
    // Whether the route's chain holds HandOff() (its body is then read after the part before).
    bool hands_off = false;
    const Handler* admit = nullptr;  // the route's admit check, null when none
    // The method the route is served with: the request's, or the override it takes. Serve
    // sets Request::method to it; a check of the server before Serve reads it here.
    std::string method;
    // The route found (kRoute) and the path variables it binds.
    const detail::Entry* entry = nullptr;
    const detail::RouterImpl* owner = nullptr;
    std::vector<std::pair<std::string, std::string>> vars;
  };
  Match Peek(const Request& r) const;

  // Finds the route for this request and calls it through its middleware chain, or answers
  // 301/404/405. Sets the path variables and the request's pool. For tests and for the server.
  void Serve(Response& w, Request& r) const;
  // The same with the match Peek gave for this request (which must not have changed since).
  void Serve(Response& w, Request& r, const Match& m) const;

 private:
  std::unique_ptr<detail::RouterImpl> impl_;
};

// ---- WebSocket ----

struct WebSocketOptions {
  // Sub-protocols this server speaks, in order of preference. The first one that the client
  // also offers is chosen. Empty: none is negotiated.
  std::vector<std::string> subprotocols;
  // Refuse (400) a client that offers none of `subprotocols`.
  bool require_subprotocol = false;
  // Largest message accepted from the peer.
  size_t max_message = 16 * 1024 * 1024;
};

// An accepted WebSocket connection. Every call may come from any thread.
//
// The asynchronous calls return at once; their callbacks run on the connection's I/O thread,
// so they must not block (hand longer work to a pool). Reads are served one message at a
// time in the order asked for, writes and the close are sent in the order asked for: a relay
// of two connections holds no thread at all.
//
// The blocking calls are for pool threads. On the connection's own I/O thread (a callback,
// or a chain without HandOff) they would wait for work that only that thread can do: there
// they fail at once (Read and Write return false; Close starts the close and returns).
//
// The connection lives until the last owner drops it; every owner must drop it before the
// Server that accepted it is destroyed.
class WebSocket {
 public:
  struct Message {
    bool binary = true;
    std::string data;
  };
  virtual ~WebSocket() = default;

  // Reads the next message; cb(true, message), or cb(false, {}) when the connection is
  // closed (by either side, after the close handshake) or broken: CloseCode() then tells the
  // peer's close code (0 if none).
  virtual void AsyncRead(std::function<void(bool ok, Message& m)> cb) = 0;
  // Reads message after message: on_message for each, then on_end once when the connection
  // is closed or broken. The next message is read when on_message has returned.
  virtual void StartReading(std::function<void(Message& m)> on_message, std::function<void()> on_end) = 0;
  // Sends one message (binary or text frame); done(false) when the connection is gone.
  virtual void AsyncWrite(std::string data, bool binary = true, std::function<void(bool ok)> done = {}) = 0;
  // Starts the close handshake after the writes asked for before; done when it has ended.
  virtual void AsyncClose(uint16_t code = 1000, std::string reason = {}, std::function<void()> done = {}) = 0;
  // The same with a time limit: a peer that has not ended the handshake `limit_ms` after the
  // call (one that neither reads nor answers) has its connection dropped, and done runs then.
  virtual void AsyncCloseWithin(uint32_t limit_ms, uint16_t code = 1000, std::string reason = {},
                                std::function<void()> done = {}) = 0;

  // Waits for the next message. false when the connection is closed or broken.
  virtual bool Read(Message& m) = 0;
  // Sends one message and waits until it is sent; false when the connection is gone.
  virtual bool Write(std::string_view data, bool binary = true) = 0;
  // Starts the close handshake (code 1000 by default) and waits for it to end.
  virtual void Close(uint16_t code = 1000, std::string_view reason = {}) = 0;

  virtual std::string Subprotocol() const = 0;
  virtual uint16_t CloseCode() const = 0;
  virtual std::string CloseReason() const = 0;
};

// Answers the WebSocket handshake of `r` and takes its connection over. On success `w` is
// marked hijacked and the connection is returned; a handler may keep it and go on using it
// from other threads after it returns. On failure an HTTP error is written to `w`
// (405 for a method other than GET, 400 for a request that is no WebSocket handshake or
// offers no acceptable sub-protocol) and nullptr is returned; `error` gets the reason.
// On a pool thread it waits for the handshake to be sent, so a failed one returns nullptr;
// on the connection's I/O thread it returns at once and a failed handshake ends the
// connection's first read or write.
std::shared_ptr<WebSocket> AcceptWebSocket(Response& w, Request& r, const WebSocketOptions& opts,
                                           std::string* error = nullptr);

// ---- Work on a connection's event loop ----

// A TCP client connection whose I/O runs on an event loop of the server: a relay between a
// WebSocket and a TCP peer runs on the WebSocket's own loop and holds no thread. Every call
// may come from any thread; the callbacks run on the loop and must not block. Reads are served
// one at a time in the order asked for, and so are writes. Once the server has stopped, calls
// do nothing (their callbacks are dropped).
class TcpClient {
 public:
  virtual ~TcpClient() = default;
  // Reads what arrives next, at most `max` bytes: cb(true, bytes, ""), or cb(false, {}, why)
  // when the connection ended ("" for the peer's orderly end, else the error's text).
  virtual void AsyncRead(size_t max, std::function<void(bool ok, std::string_view data, const std::string& why)> cb) = 0;
  // Writes all of `data`: done(true, "") or done(false, the error's text).
  virtual void AsyncWrite(std::string data, std::function<void(bool ok, const std::string& why)> done = {}) = 0;
  // Ends the connection both ways; reads and writes still pending fail.
  virtual void Close() = 0;
};

// The event loop that serves one connection (see LoopOf). A handle may be kept past the
// server's life: once the server has stopped its loops, work handed to it is dropped.
class EventLoop {
 public:
  virtual ~EventLoop() = default;
  // Runs fn on the loop soon; false (fn dropped) when the loop has stopped.
  virtual bool Post(std::function<void()> fn) = 0;
  // Runs fn on the loop after `ms`; false (fn dropped) when the loop has stopped. Work still
  // waiting when the loop stops is dropped.
  virtual bool After(uint32_t ms, std::function<void()> fn) = 0;
  // Connects to `port` at each of `addresses` (numeric, as ResolveHost gives them) in turn,
  // on this loop; done runs there with the connection, or with nullptr and the last error's
  // text. The connection sends without Nagle's delay.
  virtual void ConnectTCP(std::vector<std::string> addresses, uint16_t port,
                          std::function<void(std::shared_ptr<TcpClient>, const std::string& why)> done) = 0;
};

// The event loop of the connection that carried `r`; nullptr for a request built by hand.
std::shared_ptr<EventLoop> LoopOf(const Request& r);
// The numeric addresses of `host` (blocking: a name look-up); empty, and `why` set, when it
// has none.
std::vector<std::string> ResolveHost(const std::string& host, std::string* why = nullptr);
// The descriptor of the connection that carried `r`, for socket options (keep-alive probes);
// -1 for a request built by hand. It stays the server's: never read, written or closed.
int ConnectionHandle(const Request& r);

// ---- Server ----

// The thread figures. "CPUs" are the CPUs this process may run on (sched_getaffinity).
struct ServerOptions {
  std::string address;        // "" listens on every interface
  uint16_t port = 0;          // 0 picks a free port (see Server::Port)
  size_t max_body = 64u * 1024 * 1024;  // default body limit; a route or a Mount can set its own
  // Bytes of request bodies held in memory at once over every connection (0: no bound). A
  // body that would take the total past it is refused with 503 before it is read (a chunked
  // one when it gets there); streamed bodies (RouteOptions::stream_body) do not count.
  size_t max_buffered_bodies = 256u * 1024 * 1024;
  // Shares of that bound (0: no share), so that one client cannot take it from the others: the
  // bodies of one peer address together, the bodies of requests of no known client (see
  // `client_of`) together, and those of one address. A body past a share is refused as one past
  // the bound is.
  size_t max_buffered_bodies_per_address = 32u * 1024 * 1024;
  size_t max_anonymous_bodies = 32u * 1024 * 1024;
  size_t max_anonymous_bodies_per_address = 4u * 1024 * 1024;
  // Bytes of unfinished request heads held over every connection, and per peer address (0: no
  // bound). A head buffer grows by what arrives, not beyond; a head that would take a total past
  // its bound is answered 503 and its connection ends. A head's room is given back once it is
  // read, and memory that large heads held is handed back to the system after they are gone.
  size_t max_buffered_heads = 64u * 1024 * 1024;
  size_t max_buffered_heads_per_address = 8u * 1024 * 1024;
  // Streamed bodies (RouteOptions::stream_body) being read at once: each holds a handler thread
  // while it arrives. In all, per peer address and per known client (0: no bound); a request
  // past one is answered 503 on its head, its body never read.
  size_t max_streamed_bodies = 128;
  size_t max_streamed_bodies_per_address = 32;
  size_t max_streamed_bodies_per_client = 8;
  // The slowest a body may come, whole or streamed: from `body_rate_grace_ms` after its first
  // read on, at least `min_body_rate` bytes a second on average since that read (0: no such
  // bound). A slower body is closed as a stalled one is: one that trickles a byte now and then
  // within body_timeout_ms holds its buffer or its thread no longer than that.
  uint32_t min_body_rate = 1024;
  uint32_t body_rate_grace_ms = 10000;
  // Who sent a request, as the part of the chain before HandOff() found it: "" for a request of
  // no known client (a login). Unset: every request is of a known client without a name. A
  // body read before its chain ran (a chain without HandOff) is of no known client.
  std::function<std::string(const Request&)> client_of;

  // Time limits of a connection, in milliseconds (0: none). Past one, the connection is
  // closed without an answer.
  //   header_timeout_ms  10000  from the first byte of a request to the end of its head (and,
  //                             on a new connection, from the accept to the first byte)
  //   body_timeout_ms    30000  each read of a body and the sending of an answer: that long
  //                             without progress closes (a slow body that moves is fine, down
  //                             to min_body_rate)
  //   idle_timeout_ms    60000  a kept-alive connection between its requests
  // A request whose handler runs is not timed, nor a connection taken over by a WebSocket.
  uint32_t header_timeout_ms = 10000;
  uint32_t body_timeout_ms = 30000;
  uint32_t idle_timeout_ms = 60000;
  // Open HTTP connections over every I/O thread (0: no cap). Beyond it a new connection is
  // closed as soon as it is accepted. The cap in force is at most three quarters of the
  // descriptor limit (RLIMIT_NOFILE) when serving starts, so that the handlers still find
  // descriptors for files and databases.
  size_t max_connections = 10000;
  // Of those, at most this many from one peer address (0: no share), so that one client
  // cannot take every slot; beyond it that address's new connections are closed at once,
  // while other clients are still served.
  size_t max_connections_per_address = 500;
  // Out of descriptors (EMFILE, ENFILE), accepting pauses this long before it tries again;
  // the first failure of such an episode is logged, and its end.
  uint32_t accept_pause_ms = 100;
  // Where the server's own messages go (the accept pause); empty: standard error.
  std::function<void(const std::string&)> log;

  // I/O threads, each with an event loop of its own that keeps the connections it was
  // handed. 0: one per CPU.
  size_t io_threads = 0;
  // Handler pool (Pool::kHandler): `handler_threads` stay (0: two per CPU, at least 4). With
  // all of them busy, a request that has waited `handler_grow_ms` gets a thread of its own,
  // up to `handler_max_threads`: handlers blocked on a peer that does not answer do not stop
  // unrelated requests, and a short burst does not make more threads runnable than there are
  // CPUs. Threads beyond the core end after `handler_idle_ms` without work. Beyond
  // `handler_max_queue` waiting requests, the answer is 503.
  size_t handler_threads = 0;
  size_t handler_max_threads = 512;
  uint32_t handler_grow_ms = 2;
  uint32_t handler_idle_ms = 5000;
  size_t handler_max_queue = 4096;
  // CPU pool (Pool::kCPU, RunCPU): a fixed `cpu_threads` (0: half the CPUs, at least 2) and
  // at most `cpu_max_queue` waiting requests or calls; beyond it, 503 (RunCPU: false).
  size_t cpu_threads = 0;
  size_t cpu_max_queue = 256;
};

class Server {
 public:
  Server(const Router& root, ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listeners, one per I/O thread on the one port (not shared with any other
  // server: a port that another socket or server listens on is refused); "" on success, else
  // the error's text.
  std::string Listen();
  uint16_t Port() const;
  // Serves until Stop(); returns "" after Stop, else the error's text. Every thread of the
  // server has ended when it returns.
  std::string Serve();
  // Stops in order: accepting ends, every WebSocket and TCP client is ended on its loop (its
  // end callbacks run there), the stop hooks run while the loops still work (what they post
  // to a loop still runs), then the I/O threads end; requests on the pools finish, their
  // answers are not sent. Called from outside the server's threads, it waits until Serve has
  // joined every thread (so a handler that never returns holds it up); from one of them, the
  // loops end at once and the hooks run once they have. Idempotent.
  void Stop();
  // Adds a hook for Stop (before Serve): work that must end while the loops still run, such
  // as jobs that post their results to a connection's loop. Hooks run once, in order.
  void OnStop(std::function<void()> hook);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
