// Connections, prepared statements and the pool.
#include <mysql.h>
#include <errmsg.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "sql/conn.hpp"
#include "sql/localtime.hpp"
#include "sql/sql.hpp"

namespace sql {

Time Now() { return std::chrono::time_point_cast<std::chrono::seconds>(Clock::now()); }

namespace {

std::once_flag g_library_once;

void ToMysqlTime(Time t, MYSQL_TIME& out) {
  std::memset(&out, 0, sizeof out);
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
  if (secs > t) secs -= std::chrono::seconds(1);  // floor for times before 1970
  std::time_t tt = Clock::to_time_t(secs);
  std::tm tm{};
  localtime::ToLocal(tt, tm);
  out.year = static_cast<unsigned>(tm.tm_year + 1900);
  out.month = static_cast<unsigned>(tm.tm_mon + 1);
  out.day = static_cast<unsigned>(tm.tm_mday);
  out.hour = static_cast<unsigned>(tm.tm_hour);
  out.minute = static_cast<unsigned>(tm.tm_min);
  out.second = static_cast<unsigned>(tm.tm_sec);
  out.second_part =
      static_cast<unsigned long>(std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count());
  out.time_type = MYSQL_TIMESTAMP_DATETIME;
}

Time FromMysqlTime(const MYSQL_TIME& in) {
  std::tm tm{};
  tm.tm_year = static_cast<int>(in.year) - 1900;
  tm.tm_mon = static_cast<int>(in.month) - 1;
  tm.tm_mday = static_cast<int>(in.day);
  tm.tm_hour = static_cast<int>(in.hour);
  tm.tm_min = static_cast<int>(in.minute);
  tm.tm_sec = static_cast<int>(in.second);
  tm.tm_isdst = -1;
  if (in.year == 0 && in.month == 0 && in.day == 0) return Time{};
  std::time_t tt = localtime::FromLocal(tm);
  return Clock::from_time_t(tt) + std::chrono::microseconds(in.second_part);
}

// A client error (2000..2999) or a server error that ends the session: the connection is gone.
bool ConnectionGone(unsigned code) {
  return (code >= 2000 && code < 3000) || code == 1927 /* connection killed */ ||
         code == 1053 /* server shutdown */ || code == 4031 /* idle time-out */;
}

bool IsReadOnly(std::string_view q) {
  size_t i = 0;
  while (i < q.size() && (q[i] == ' ' || q[i] == '\n' || q[i] == '(')) ++i;
  auto starts = [&](std::string_view w) {
    if (q.size() - i < w.size()) return false;
    for (size_t k = 0; k < w.size(); ++k)
      if (std::toupper(static_cast<unsigned char>(q[i + k])) != w[k]) return false;
    return true;
  };
  return starts("SELECT") || starts("SHOW");
}

bool Cacheable(std::string_view q) {
  return !(q.starts_with("CREATE") || q.starts_with("ALTER") || q.starts_with("DROP"));
}

// One result column, bound to a buffer of the kind its type needs.
struct ColBuf {
  enum Kind { kInt, kUInt, kDouble, kTime, kString } kind = kString;
  enum_field_types type = MYSQL_TYPE_NULL;  // the column type it was bound for
  unsigned flags = 0;
  long long i = 0;
  double d = 0;
  MYSQL_TIME t{};
  std::string s;      // the bound buffer of a text column; its size never changes
  std::string whole;  // a value that did not fit in s, fetched again whole
  const char* text = nullptr;  // this row's text: in s or in whole
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;

  // This row's text; empty for NULL.
  std::string_view Text() const { return is_null ? std::string_view() : std::string_view(text, length); }
};

class BoundRow : public Row {
 public:
  explicit BoundRow(std::vector<ColBuf>& cols) : cols_(cols) {}
  size_t size() const override { return cols_.size(); }
  bool IsNull(size_t i) const override { return cols_[i].is_null != 0; }
  int64_t Int(size_t i) const override {
    const auto& c = cols_[i];
    switch (c.kind) {
      case ColBuf::kInt:
      case ColBuf::kUInt:
        return static_cast<int64_t>(c.i);
      case ColBuf::kDouble:
        return static_cast<int64_t>(c.d);
      case ColBuf::kString:
        return std::strtoll(std::string(c.Text()).c_str(), nullptr, 10);
      default:
        return 0;
    }
  }
  uint64_t UInt(size_t i) const override {
    const auto& c = cols_[i];
    if (c.kind == ColBuf::kString) return std::strtoull(std::string(c.Text()).c_str(), nullptr, 10);
    if (c.kind == ColBuf::kDouble) return static_cast<uint64_t>(c.d);
    return static_cast<uint64_t>(c.i);
  }
  double Double(size_t i) const override {
    const auto& c = cols_[i];
    if (c.kind == ColBuf::kDouble) return c.d;
    if (c.kind == ColBuf::kString) return std::strtod(std::string(c.Text()).c_str(), nullptr);
    if (c.kind == ColBuf::kUInt) return static_cast<double>(static_cast<unsigned long long>(c.i));
    return static_cast<double>(c.i);
  }
  std::string String(size_t i) const override {
    const auto& c = cols_[i];
    switch (c.kind) {
      case ColBuf::kString:
        return std::string(c.Text());
      case ColBuf::kInt:
        return std::to_string(c.i);
      case ColBuf::kUInt:
        return std::to_string(static_cast<unsigned long long>(c.i));
      case ColBuf::kDouble:
        return std::to_string(c.d);
      default:
        return {};
    }
  }
  void StringInto(size_t i, std::string& out) const override {
    if (cols_[i].kind == ColBuf::kString)
      out.assign(cols_[i].Text());
    else
      out = String(i);
  }
  Time GetTime(size_t i) const override {
    const auto& c = cols_[i];
    return c.kind == ColBuf::kTime ? FromMysqlTime(c.t) : Time{};
  }

 private:
  std::vector<ColBuf>& cols_;
};

constexpr size_t kTextBuffer = 256;
constexpr size_t kMaxCachedStatements = 512;

// Sets up the buffers of the result columns the statement has now (its metadata), unless the
// buffers from an earlier run fit them already.
void BindColumns(MYSQL_STMT* st, std::vector<ColBuf>& cols, std::vector<MYSQL_BIND>& binds) {
  const unsigned ncols = mysql_stmt_field_count(st);
  const MYSQL_FIELD* fields = st->fields;
  bool same = cols.size() == ncols;
  for (unsigned i = 0; same && i < ncols; ++i)
    same = cols[i].type == fields[i].type && cols[i].flags == fields[i].flags;
  if (same) return;
  cols.assign(ncols, ColBuf{});
  binds.assign(ncols, MYSQL_BIND{});
  for (unsigned i = 0; i < ncols; ++i) {
    MYSQL_BIND& b = binds[i];
    ColBuf& c = cols[i];
    c.type = fields[i].type;
    c.flags = fields[i].flags;
    switch (fields[i].type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_YEAR:
      case MYSQL_TYPE_BIT:
        c.kind = (fields[i].flags & UNSIGNED_FLAG) ? ColBuf::kUInt : ColBuf::kInt;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &c.i;
        b.is_unsigned = c.kind == ColBuf::kUInt;
        break;
      case MYSQL_TYPE_FLOAT:
      case MYSQL_TYPE_DOUBLE:
        c.kind = ColBuf::kDouble;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &c.d;
        break;
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_TIMESTAMP:
      case MYSQL_TYPE_DATE:
        c.kind = ColBuf::kTime;
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &c.t;
        break;
      default:
        c.kind = ColBuf::kString;
        c.s.resize(kTextBuffer);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = c.s.data();
        b.buffer_length = c.s.size();
        break;
    }
    b.length = &c.length;
    b.is_null = &c.is_null;
    b.error = &c.error;
  }
}

}  // namespace

struct Conn::Statement {
  MYSQL_STMT* st = nullptr;
  // The result buffers, bound again at each run (the binding is the statement's, and cheap).
  std::vector<ColBuf> cols;
  std::vector<MYSQL_BIND> binds;
  ~Statement() {
    if (st) mysql_stmt_close(st);
  }
};

struct Conn::Params {
  struct Buf {
    MYSQL_TIME t;
    long long i;
    double d;
    signed char flag;
    unsigned long length;
  };
  std::vector<MYSQL_BIND> binds;
  std::vector<Buf> bufs;
};

// ---------------------------------------------------------------------------------------------

Conn::~Conn() {
  stmts_.clear();
  if (m_) mysql_close(m_);
}

Error Conn::LastError() const {
  return Error(mysql_error(m_), mysql_errno(m_));
}

base::Result<std::unique_ptr<Conn>> Conn::Connect(const Options& o) {
  std::call_once(g_library_once, [] { mysql_library_init(0, nullptr, nullptr); });
  auto c = std::unique_ptr<Conn>(new Conn());
  c->params_ = std::make_unique<Params>();
  c->m_ = mysql_init(nullptr);
  if (!c->m_) return {nullptr, Error("sql: out of memory", 2008)};
  mysql_options(c->m_, MYSQL_SET_CHARSET_NAME, o.charset.c_str());
  unsigned timeout = o.connect_timeout;
  mysql_options(c->m_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  my_bool truncation = 1;
  mysql_options(c->m_, MYSQL_REPORT_DATA_TRUNCATION, &truncation);
  if (o.unix_socket.empty()) {
    unsigned proto = MYSQL_PROTOCOL_TCP;
    mysql_options(c->m_, MYSQL_OPT_PROTOCOL, &proto);
  }
  // Matched rather than changed rows, so that a full save of unchanged values counts as done.
  unsigned long flags = CLIENT_FOUND_ROWS;
  if (!mysql_real_connect(c->m_, o.unix_socket.empty() ? o.host.c_str() : nullptr, o.user.c_str(),
                          o.password.c_str(), o.database.empty() ? nullptr : o.database.c_str(),
                          o.port, o.unix_socket.empty() ? nullptr : o.unix_socket.c_str(), flags)) {
    Error e = c->LastError();
    return {nullptr, e};
  }
  c->Touch();
  return {std::move(c), Error()};
}

bool Conn::Ping() { return mysql_ping(m_) == 0; }

void Conn::Touch() { last_used_ = std::chrono::steady_clock::now(); }

std::chrono::steady_clock::duration Conn::Idle() const {
  return std::chrono::steady_clock::now() - last_used_;
}

Error Conn::SimpleQuery(std::string_view q) {
  if (mysql_real_query(m_, q.data(), q.size()) != 0) {
    broken_ = ConnectionGone(mysql_errno(m_));
    return LastError();
  }
  if (MYSQL_RES* r = mysql_store_result(m_)) mysql_free_result(r);
  Touch();
  return {};
}

Error Conn::Run(std::string_view query, std::span<const Value> args, ExecResult* res,
                const std::function<void(const Row&)>* row, bool* sent) {
  *sent = false;
  Touch();
  // Prepare, or take the statement prepared before on this connection.
  Statement* prepared = nullptr;
  const bool cache = Cacheable(query);
  if (cache) {
    auto it = stmts_.find(query);
    if (it != stmts_.end()) prepared = it->second.get();
  }
  std::unique_ptr<Statement> owned;
  if (!prepared) {
    auto fresh = std::make_unique<Statement>();
    fresh->st = mysql_stmt_init(m_);
    if (!fresh->st) return LastError();
    if (mysql_stmt_prepare(fresh->st, query.data(), query.size()) != 0) {
      Error e(mysql_stmt_error(fresh->st), mysql_stmt_errno(fresh->st));
      broken_ = ConnectionGone(e.Code());
      return e;
    }
    prepared = fresh.get();
    if (cache) {
      if (stmts_.size() >= kMaxCachedStatements) stmts_.clear();
      stmts_.emplace(std::string(query), std::move(fresh));
    } else {
      owned = std::move(fresh);
    }
  }
  MYSQL_STMT* const st = prepared->st;
  struct Closer {
    MYSQL_STMT* st;
    ~Closer() { mysql_stmt_free_result(st); }
  } closer{st};

  auto fail = [&]() {
    Error e(mysql_stmt_error(st), mysql_stmt_errno(st));
    broken_ = ConnectionGone(e.Code());
    return e;
  };

  const unsigned long nparams = mysql_stmt_param_count(st);
  if (nparams != args.size())
    return Error("sql: statement takes " + std::to_string(nparams) + " values, " +
                 std::to_string(args.size()) + " given");

  auto& binds = params_->binds;
  auto& bufs = params_->bufs;
  binds.resize(args.size());
  bufs.resize(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    Params::Buf& buf = bufs[i];
    std::memset(&b, 0, sizeof b);
    const auto& v = args[i].get();
    switch (v.index()) {
      case 0:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case 1:
        buf.i = std::get<int64_t>(v);
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &buf.i;
        break;
      case 2:
        buf.i = static_cast<long long>(std::get<uint64_t>(v));
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &buf.i;
        b.is_unsigned = 1;
        break;
      case 3:
        buf.d = std::get<double>(v);
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &buf.d;
        break;
      case 4:
        buf.flag = std::get<bool>(v) ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_TINY;
        b.buffer = &buf.flag;
        break;
      case 5: {
        const std::string& s = std::get<std::string>(v);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(s.data());
        b.buffer_length = s.size();
        buf.length = s.size();
        b.length = &buf.length;
        break;
      }
      case 6:
        ToMysqlTime(std::get<Time>(v), buf.t);
        buf.t.second_part = 0;  // datetime columns keep whole seconds
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &buf.t;
        break;
    }
  }
  if (!binds.empty() && mysql_stmt_bind_param(st, binds.data()) != 0) return fail();
  *sent = true;
  if (mysql_stmt_execute(st) != 0) {
    Error e = fail();
    // "Gone away" is reported when the request could not be written at all.
    if (e.Code() == CR_SERVER_GONE_ERROR) *sent = false;
    return e;
  }
  if (res) {
    res->affected = mysql_stmt_affected_rows(st);
    res->insert_id = mysql_stmt_insert_id(st);
  }

  if (mysql_stmt_field_count(st) == 0) {
    Touch();
    return {};
  }
  std::vector<ColBuf>& cols = prepared->cols;
  BindColumns(st, cols, prepared->binds);
  if (mysql_stmt_bind_result(st, prepared->binds.data()) != 0) return fail();
  BoundRow br(cols);
  for (;;) {
    int rc = mysql_stmt_fetch(st);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) return fail();
    for (unsigned i = 0; i < cols.size(); ++i) {
      ColBuf& c = cols[i];
      if (c.kind != ColBuf::kString || c.is_null) continue;
      if (c.length <= c.s.size()) {
        c.text = c.s.data();
        continue;
      }
      // The value did not fit: read it whole into a buffer of its size (the bound buffer stays).
      c.whole.resize(c.length);
      MYSQL_BIND fb;
      std::memset(&fb, 0, sizeof fb);
      unsigned long len = 0;
      fb.buffer_type = MYSQL_TYPE_STRING;
      fb.buffer = c.whole.data();
      fb.buffer_length = c.whole.size();
      fb.length = &len;
      if (mysql_stmt_fetch_column(st, &fb, i, 0) != 0) return fail();
      c.text = c.whole.data();
    }
    if (row && *row) (*row)(br);
  }
  Touch();
  return {};
}

// ---------------------------------------------------------------------------------------------
// The pool

struct DB::Impl {
  Options opts;
  bool configured = false;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Conn>> idle;
  size_t open = 0;
  std::function<Error(DB&)> on_connect;
  std::atomic<bool> on_connect_pending{false};
  // The thread running the first-connect hook; the others wait for its end, since the hook
  // (a migration) makes what their statements need.
  std::thread::id on_connect_runner;
  bool on_connect_running = false;
  std::condition_variable hook_cv;
  std::function<void(std::string_view)> log;

  base::Result<std::unique_ptr<Conn>> Acquire(DB& db, bool* fresh);
  void Release(std::unique_ptr<Conn> c);
  void Discard(std::unique_ptr<Conn> c);
};

base::Result<std::unique_ptr<Conn>> DB::Impl::Acquire(DB& db, bool* fresh) {
  bool hookRan = false;
  for (;;) {
    std::unique_ptr<Conn> c;
    Options o;
    {
      std::unique_lock<std::mutex> lk(mu);
      if (!configured) return {nullptr, Error("sql: database is closed", 2006)};
      // Statements of other threads wait until a running first-connect hook has ended; the
      // hook's own go on.
      const std::thread::id me = std::this_thread::get_id();
      auto hookFree = [&] { return !on_connect_running || on_connect_runner == me; };
      for (;;) {
        hook_cv.wait(lk, hookFree);
        if (!cv.wait_for(lk, std::chrono::seconds(60),
                         [&] { return !hookFree() || !idle.empty() || open < opts.max_open; }))
          return {nullptr, Error("sql: no free connection", 2006)};
        if (hookFree()) break;
      }
      if (!idle.empty()) {
        c = std::move(idle.back());
        idle.pop_back();
      } else {
        ++open;
        o = opts;
      }
    }
    if (c) {
      // A connection that sat idle may have been dropped by the server (restart, time-out).
      if (c->Idle() > std::chrono::seconds(1) && !c->Ping()) {
        Discard(std::move(c));
        continue;
      }
      *fresh = false;
      return {std::move(c), Error()};
    }
    auto [nc, err] = Conn::Connect(o);
    if (err) {
      std::lock_guard<std::mutex> lk(mu);
      --open;
      cv.notify_one();
      return {nullptr, err};
    }
    // One hook run per call at most, so that a hook that keeps failing cannot hold it here.
    if (!hookRan && on_connect_pending.exchange(false)) {
      hookRan = true;
      std::function<Error(DB&)> fn;
      {
        std::lock_guard<std::mutex> lk(mu);
        fn = on_connect;
        on_connect_running = true;
        on_connect_runner = std::this_thread::get_id();
      }
      Release(std::move(nc));
      Error herr = fn ? fn(db) : Error();
      {
        std::lock_guard<std::mutex> lk(mu);
        on_connect_running = false;
        on_connect_runner = {};
        // A hook that failed (the database went away again midway) runs again with the next
        // new connection.
        if (herr) on_connect_pending = true;
      }
      hook_cv.notify_all();
      continue;
    }
    {
      // A connection made while another thread's hook started waits for it as well.
      std::unique_lock<std::mutex> lk(mu);
      const std::thread::id me = std::this_thread::get_id();
      hook_cv.wait(lk, [&] { return !on_connect_running || on_connect_runner == me; });
    }
    *fresh = true;
    return {std::move(nc), Error()};
  }
}

void DB::Impl::Release(std::unique_ptr<Conn> c) {
  if (!c) return;
  if (c->broken()) return Discard(std::move(c));
  std::lock_guard<std::mutex> lk(mu);
  if (!configured) {
    --open;
    cv.notify_one();
    return;  // closed meanwhile: the connection is dropped
  }
  idle.push_back(std::move(c));
  cv.notify_one();
}

void DB::Impl::Discard(std::unique_ptr<Conn> c) {
  if (!c) return;
  {
    std::lock_guard<std::mutex> lk(mu);
    --open;
    cv.notify_one();
  }
  c.reset();
}

DB::DB() : impl_(std::make_unique<Impl>()) {}
DB::~DB() { Close(); }

Error DB::Open(const Options& opts) {
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->opts = opts;
    if (impl_->opts.max_open == 0) impl_->opts.max_open = 1;
    impl_->configured = true;
  }
  bool fresh = false;
  auto [c, err] = impl_->Acquire(*this, &fresh);
  if (err) return err;
  impl_->Release(std::move(c));
  return {};
}

void DB::Close() {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    drop.swap(impl_->idle);
    impl_->open -= drop.size();
  }
}

Error DB::Ping() { return Exec("SELECT 1"); }

void DB::OnFirstConnect(std::function<Error(DB&)> fn) {
  {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->on_connect = std::move(fn);
  }
  impl_->on_connect_pending = true;
}

void DB::SetStatementLog(std::function<void(std::string_view)> log) {
  std::lock_guard<std::mutex> lk(impl_->mu);
  impl_->log = std::move(log);
}

size_t DB::OpenConnections() const {
  std::lock_guard<std::mutex> lk(impl_->mu);
  return impl_->open;
}

// ---------------------------------------------------------------------------------------------
// Batches

struct DB::Batch::State {
  DB* db = nullptr;
  size_t max_writes = 0;
  std::unique_ptr<Conn> conn;
  bool open = false;  // a transaction is open on conn
  size_t writes = 0;  // rows written in the open transaction (at least one per statement)
  State* outer = nullptr;  // the batch of another pool this thread had before

  Error Run(DB::Impl& impl, std::string_view query, std::span<const Value> args, ExecResult* res,
            const std::function<void(const Row&)>* row);
  Error Commit(DB::Impl& impl);
  void Drop(DB::Impl& impl) {
    impl.Discard(std::move(conn));
    open = false;
    writes = 0;
  }
};

namespace {
thread_local DB::Batch::State* tls_batch = nullptr;

DB::Batch::State* BatchOf(const DB* db) {
  for (DB::Batch::State* b = tls_batch; b; b = b->outer)
    if (b->db == db) return b;
  return nullptr;
}

constexpr unsigned kDeadlock = 1213;  // the server rolled the whole transaction back
// How often a statement run on its own is tried when the server keeps undoing it.
constexpr int kDeadlockTries = 4;
}  // namespace

Error DB::Batch::State::Run(DB::Impl& impl, std::string_view query, std::span<const Value> args, ExecResult* res,
                            const std::function<void(const Row&)>* row) {
  const bool write = !IsReadOnly(query);
  for (int attempt = 0;; ++attempt) {
    if (!conn) {
      bool fresh = false;
      auto [c, err] = impl.Acquire(*db, &fresh);
      if (err) return err;
      conn = std::move(c);
    }
    if (write && !open) {
      if (Error e = conn->SimpleQuery("START TRANSACTION")) {
        if (conn->broken()) Drop(impl);
        return e;
      }
      open = true;
    }
    bool sent = false;
    const bool had_writes = open && writes > 0;
    ExecResult own;
    ExecResult* r = res ? res : &own;
    Error e = conn->Run(query, args, write ? r : res, row, &sent);
    if (e && conn->broken()) {
      Drop(impl);
      // As on the pool: run once more when nothing can have taken effect, and nothing of an
      // open transaction was lost with the connection.
      if (attempt == 0 && !had_writes && (!sent || !write)) continue;
      return e;
    }
    if (e && e.Code() == kDeadlock) {
      open = false;
      writes = 0;
      return e;
    }
    // A multi-row statement counts its rows, so that a transaction stays small in rows too.
    if (!e && write && (writes += std::max<uint64_t>(1, r->affected)) >= max_writes) return Commit(impl);
    return e;
  }
}

Error DB::Batch::State::Commit(DB::Impl& impl) {
  if (!open) return {};
  Error e = conn->SimpleQuery("COMMIT");
  open = false;
  writes = 0;
  if (e && conn->broken()) Drop(impl);
  return e;
}

DB::Batch::Batch(DB& db, size_t writes) : db_(db) {
  if (BatchOf(&db)) return;
  state_ = std::make_unique<State>();
  state_->db = &db;
  state_->max_writes = writes ? writes : 1;
  state_->outer = tls_batch;
  tls_batch = state_.get();
}

DB::Batch::~Batch() {
  if (!state_) return;
  // A transaction that could not be committed is not handed to the next user of the pool.
  if (state_->Commit(*db_.impl_) || state_->open)
    db_.impl_->Discard(std::move(state_->conn));
  else
    db_.impl_->Release(std::move(state_->conn));
  // Batches end in the reverse order of their start on a thread.
  tls_batch = state_->outer;
}

Error DB::Batch::Commit() {
  if (!state_) return {};
  return state_->Commit(*db_.impl_);
}

Error DB::Batch::CommitThisThread() {
  Error first;
  for (State* b = tls_batch; b; b = b->outer) {
    Error e = b->Commit(*b->db->impl_);
    if (e && !first) first = e;
  }
  return first;
}

static Error RunOnPool(DB& db, DB::Impl& impl, std::string_view query, std::span<const Value> args,
                       ExecResult* res, const std::function<void(const Row&)>* row) {
  {
    std::function<void(std::string_view)> log;
    {
      std::lock_guard<std::mutex> lk(impl.mu);
      log = impl.log;
    }
    if (log) log(query);
  }
  if (DB::Batch::State* b = BatchOf(&db)) return b->Run(impl, query, args, res, row);
  for (int attempt = 0, rolled_back = 0;; ++attempt) {
    bool fresh = false;
    auto [c, err] = impl.Acquire(db, &fresh);
    if (err) return err;
    bool sent = false;
    Error e = c->Run(query, args, res, row, &sent);
    const bool gone = e && c->broken();
    impl.Release(std::move(c));
    // A statement of its own that met a deadlock, or a cluster node's certification conflict,
    // was undone whole by the server: running it again cannot apply it twice.
    if (e && e.Code() == kDeadlock && ++rolled_back < kDeadlockTries) {
      --attempt;
      continue;
    }
    if (!gone) return e;
    // The connection was dropped under us. Run again on a new one when the statement cannot
    // have taken effect (never sent, or only reading), once.
    if (attempt == 0 && (!sent || IsReadOnly(query))) continue;
    return e;
  }
}

Error DB::Exec(std::string_view query, std::span<const Value> args, ExecResult* res) {
  return RunOnPool(*this, *impl_, query, args, res, nullptr);
}

Error DB::Query(std::string_view query, std::span<const Value> args,
                const std::function<void(const Row&)>& row) {
  return RunOnPool(*this, *impl_, query, args, nullptr, &row);
}

base::Result<std::unique_ptr<Tx>> DB::Begin() {
  if (Batch::State* b = BatchOf(this)) {
    if (Error e = b->Commit(*impl_)) return {nullptr, e};
  }
  bool fresh = false;
  auto [c, err] = impl_->Acquire(*this, &fresh);
  if (err) return {nullptr, err};
  if (Error e = c->SimpleQuery("START TRANSACTION")) {
    impl_->Release(std::move(c));
    return {nullptr, e};
  }
  return {std::unique_ptr<Tx>(new Tx(this, std::move(c))), Error()};
}

// ---------------------------------------------------------------------------------------------

Tx::Tx(DB* db, std::unique_ptr<Conn> c) : db_(db), conn_(std::move(c)) {}

Tx::~Tx() {
  if (!done_) Rollback();
}

// Once the server has rolled the whole transaction back (a deadlock, or a certification
// conflict of a cluster node), the session is no longer in a transaction: later statements
// would each commit on their own, and COMMIT would report success for nothing. They are
// refused instead, with the error that undid the transaction.
Error Tx::Undone() const {
  return Error("sql: the transaction was rolled back by the server: " + undone_.Text(), undone_.Code());
}

Error Tx::Note(Error e) {
  if (e && (e.Code() == kDeadlock || conn_->broken())) undone_ = e;
  return e;
}

Error Tx::Commit() {
  if (done_) return Error("sql: transaction has already been committed or rolled back");
  if (undone_) {
    Rollback();
    return Undone();
  }
  done_ = true;
  Error e = conn_->SimpleQuery("COMMIT");
  db_->impl_->Release(std::move(conn_));
  return e;
}

Error Tx::Rollback() {
  if (done_) return Error("sql: transaction has already been committed or rolled back");
  done_ = true;
  Error e = conn_->SimpleQuery("ROLLBACK");
  db_->impl_->Release(std::move(conn_));
  return e;
}

Error Tx::Exec(std::string_view query, std::span<const Value> args, ExecResult* res) {
  if (done_) return Error("sql: transaction has already been committed or rolled back");
  if (undone_) return Undone();
  bool sent = false;
  return Note(conn_->Run(query, args, res, nullptr, &sent));
}

Error Tx::Query(std::string_view query, std::span<const Value> args,
                const std::function<void(const Row&)>& row) {
  if (done_) return Error("sql: transaction has already been committed or rolled back");
  if (undone_) return Undone();
  bool sent = false;
  return Note(conn_->Run(query, args, nullptr, &row, &sent));
}

}  // namespace sql
