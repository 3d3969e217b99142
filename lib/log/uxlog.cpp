// The logger: line prefixes, Go-style value joining and formatting, the record layout on
// standard error (key=value fields, or a short coloured form on a terminal), and the per-thread
// buffers those records wait in until they are written.
//
// Writing every record with its own write(2) to the one shared standard error made the log the
// busiest lock of the server. Each thread now appends its records to a buffer of its own; a
// flusher thread gathers all buffers into one write(2) a few milliseconds after a record arrives.
// An error record, a full buffer, the end of a thread and the end of the process write at once.
// Every write(2) of standard error is made under one lock, so records are never cut by another
// thread's; a thread's records keep their order, as they leave its buffer in order. A record
// takes no lock on its way into its thread's buffer: the buffer is a ring that its thread fills
// and that whoever holds the write lock empties.
#include "log/uxlog.hpp"

#include "base/localzone.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "ids/uuid.hpp"

namespace uxlog {

namespace {

std::atomic<void (*)(Level, std::string_view)> g_sink{nullptr};
bool g_terminal = false;
const auto g_start = std::chrono::steady_clock::now();

std::string FracText(uint64_t v, int prec) {
  // v in units of 10^-prec; "12.5" for (12500, 3); trailing zeros trimmed.
  uint64_t p = 1;
  for (int i = 0; i < prec; ++i) p *= 10;
  std::string out = std::to_string(v / p);
  uint64_t frac = v % p;
  if (frac) {
    std::string f = std::to_string(frac);
    f = std::string(prec - f.size(), '0') + f;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}

// Go's %q of a text: double quotes, backslash escapes, valid UTF-8 printable kept; appended
// to out.
void QuoteTo(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.reserve(out.size() + s.size() + 16);
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    // Runs of plain printable ASCII are copied whole.
    size_t run = i;
    while (run < s.size()) {
      unsigned char r = s[run];
      if (r < 0x20 || r >= 0x7f || r == '"' || r == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      if (i >= s.size()) break;
    }
    unsigned char c = s[i];
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      continue;
    }
    if (c < 0x80) {
      out += char(c);
      continue;
    }
    // A UTF-8 sequence is kept whole when it is well formed.
    size_t n = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    if (ok) {
      out.append(s.substr(i, n));
      i += n - 1;
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  QuoteTo(out, s);
  return out;
}

bool NeedsQuoting(std::string_view s) {
  for (char c : s) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

// Local time broken down, worked out once a second per thread: the conversion takes a
// process-wide lock inside the C library.
const struct tm& LocalNow() {
  thread_local time_t last = -1;
  thread_local unsigned long zoneGen = ~0ul;
  thread_local struct tm tm;
  time_t now = time(nullptr);
  const unsigned long gen = base::localzone::Generation();
  if (now != last || gen != zoneGen) {
    base::localzone::ToLocal(now, tm);
    last = now;
    zoneGen = gen;
  }
  return tm;
}

std::string Rfc3339Now() {
  struct tm tm = LocalNow();
  char buf[40];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
  return out + buf;
}

// How many times the calling thread's "time=..." field has been made (it changes with each).
thread_local uint64_t t_time_field_made = 0;

// The record's "time=..." field, made once a second per thread.
const std::string& TimeField() {
  thread_local time_t last = -1;
  thread_local unsigned long zoneGen = ~0ul;
  thread_local std::string field;
  time_t now = time(nullptr);
  const unsigned long gen = base::localzone::Generation();
  if (now != last || gen != zoneGen) {
    last = now;
    zoneGen = gen;
    ++t_time_field_made;
    std::string t = Rfc3339Now();
    field = "time=";
    if (NeedsQuoting(t))
      QuoteTo(field, t);
    else
      field += t;
  }
  return field;
}

// "05/03/24 21:07:03 " of the current local time, made once a second per thread.
const char* StampNow() {
  thread_local time_t last = -1;
  thread_local unsigned long zoneGen = ~0ul;
  thread_local char stamp[32];
  time_t now = time(nullptr);
  const unsigned long gen = base::localzone::Generation();
  if (now != last || gen != zoneGen) {
    strftime(stamp, sizeof stamp, "%d/%m/%y %H:%M:%S ", &LocalNow());
    last = now;
    zoneGen = gen;
  }
  return stamp;
}

// Where the shown part of a source file's path starts: from the program's own folder (or, for
// the shared libraries, from lib/), so lines do not carry the build machine's checkout path.
// The innermost of these folders counts, whatever the checkout's own path holds.
size_t ShownFrom(std::string_view file) {
  size_t cut = 0;
  bool found = false;
  for (std::string_view root : {std::string_view("/jorv_api/"),
                                std::string_view("/tessik-client/"), std::string_view("/lib/")}) {
    size_t at = file.rfind(root);
    if (at != std::string_view::npos && (!found || at + root.size() - 1 > cut)) {
      cut = at + root.size() - 1;
      found = true;
    }
  }
  return cut;
}

// LinePrefix(where), appended to out.
void AppendLinePrefix(std::string& out, const std::source_location& where) {
  std::string_view file = where.file_name();
  if (file.empty() || where.line() == 0) return;
  // A file's name is one constant text for all its records: each thread keeps the last few
  // names it cut, by their address, as the same few call sites log again and again.
  struct Cut {
    const char* name = nullptr;
    size_t from = 0;
  };
  thread_local Cut cuts[4];
  thread_local unsigned next = 0;
  size_t from = 0;
  bool known = false;
  for (const Cut& c : cuts) {
    if (c.name == where.file_name()) {
      from = c.from;
      known = true;
      break;
    }
  }
  if (!known) {
    from = ShownFrom(file);
    cuts[next++ % 4] = {where.file_name(), from};
  }
  file = file.substr(from);
  out += StampNow();
  out += file;
  out += ':';
  char num[16];
  auto r = std::to_chars(num, num + sizeof num, where.line());
  out.append(num, r.ptr);
  out += "-> ";
}

const char* LevelWord(Level l) {
  switch (l) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warning: return "warning";
    case Level::Error: return "error";
  }
  return "info";
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  bool neg = ns < 0;
  uint64_t u = neg ? uint64_t(-(ns + 1)) + 1 : uint64_t(ns);
  std::string out;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    if (u < 1000)
      out = std::to_string(u) + "ns";
    else if (u < 1000000)
      out = FracText(u, 3) + "µs";
    else
      out = FracText(u, 6) + "ms";
  } else {
    uint64_t secs_part = u % 60000000000ULL;
    uint64_t mins = u / 60000000000ULL;
    out = FracText(secs_part, 9) + "s";
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      if (mins >= 60) out = std::to_string(mins / 60) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

namespace detail {
std::string FloatText(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}
}  // namespace detail

std::string Join(const std::vector<Value>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0 && !values[i].is_text && !values[i - 1].is_text) out += ' ';
    out += values[i].text;
  }
  return out;
}

std::string Sprintf(std::string_view f, const std::vector<Value>& values) {
  std::string out;
  size_t arg = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      out += f[i];
      continue;
    }
    if (i + 1 >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    size_t j = i + 1;
    bool left = false, zero = false, plus = false;
    while (j < f.size() && std::string_view("+-# 0").find(f[j]) != std::string_view::npos) {
      if (f[j] == '-') left = true;
      if (f[j] == '0') zero = true;
      if (f[j] == '+') plus = true;
      ++j;
    }
    int width = 0, prec = -1;
    while (j < f.size() && f[j] >= '0' && f[j] <= '9') width = width * 10 + (f[j++] - '0');
    if (j < f.size() && f[j] == '.') {
      prec = 0;
      ++j;
      while (j < f.size() && f[j] >= '0' && f[j] <= '9') prec = prec * 10 + (f[j++] - '0');
    }
    if (j >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[j];
    i = j;
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (arg >= values.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    const Value& v = values[arg++];
    std::string t;
    switch (verb) {
      case 'q': t = Quote(v.text); break;
      case 'f':
      case 'F':
      case 'e':
      case 'g': {
        char buf[128];
        std::string spec = std::string("%.") + std::to_string(prec < 0 ? 6 : prec) + verb;
        if (verb == 'g' && prec < 0) spec = "%g";
        snprintf(buf, sizeof buf, spec.c_str(), strtod(v.text.c_str(), nullptr));
        t = buf;
        break;
      }
      case 'x':
      case 'X': {
        char* end = nullptr;
        long long n = strtoll(v.text.c_str(), &end, 10);
        char buf[64];
        if (!v.is_text && end && *end == '\0' && !v.text.empty()) {
          snprintf(buf, sizeof buf, verb == 'x' ? "%llx" : "%llX", n);
          t = buf;
        } else {
          const char* hex = verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
          for (unsigned char c : v.text) {
            t += hex[c >> 4];
            t += hex[c & 15];
          }
        }
        break;
      }
      default:
        t = v.text;
        if (prec >= 0 && verb == 's' && size_t(prec) < t.size()) t.resize(prec);
        if (plus && verb == 'd' && !t.empty() && t[0] != '-') t = "+" + t;
        break;
    }
    if (int(t.size()) < width) {
      std::string pad(width - t.size(), zero && !left ? '0' : ' ');
      t = left ? t + pad : pad + t;
    }
    out += t;
  }
  if (arg < values.size()) {
    out += "%!(EXTRA ";
    for (size_t k = arg; k < values.size(); ++k) {
      if (k > arg) out += ", ";
      out += values[k].text;
    }
    out += ")";
  }
  return out;
}

std::string LinePrefix(const std::source_location& where) {
  std::string out;
  AppendLinePrefix(out, where);
  return out;
}

namespace {

// The record's whole line, appended to out.
void AppendRecord(std::string& out, Level level, std::string_view message) {
  if (g_terminal) {
    int color = level == Level::Debug ? 37 : level == Level::Warning ? 33 : level == Level::Error ? 31 : 36;
    std::string word = LevelWord(level);
    for (auto& c : word) c = char(toupper(c));
    word.resize(4);
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - g_start).count();
    char head[64];
    snprintf(head, sizeof head, "\x1b[%dm%s\x1b[0m[%04lld] ", color, word.c_str(), static_cast<long long>(secs));
    out += head;
    out += message;
    if (message.size() < 44) out.append(44 - message.size(), ' ');
  } else {
    out += TimeField();
    out += " level=";
    out += LevelWord(level);
    out += " msg=";
    if (NeedsQuoting(message))
      QuoteTo(out, message);
    else
      out += message;
  }
  out += '\n';
}

// The record of `message`, from the few each thread keeps of its last messages: within a second
// the same call sites write the same lines again and again (a flood of requests without a
// session: two warnings each), and finding a record again costs less than quoting it anew.
// Valid until the thread's next record.
std::string_view RecordOf(Level level, std::string_view message) {
  thread_local std::string fresh;
  constexpr size_t kLongest = 512;  // longer messages are rarely the same twice
  if (g_terminal || message.size() > kLongest) {
    // A very long record does not keep its room past the next one.
    if (fresh.capacity() > 64 * 1024) fresh = std::string();
    fresh.clear();
    AppendRecord(fresh, level, message);
    return fresh;
  }
  struct Kept {
    Level level = Level::Info;
    uint64_t made = 0;  // t_time_field_made of the record's time field
    std::string message, record;
  };
  thread_local Kept kept[4];
  thread_local unsigned next = 0;
  TimeField();  // brings the field, and so its count, up to date
  for (Kept& k : kept)
    if (k.made == t_time_field_made && k.level == level && k.message == message) return k.record;
  Kept& k = kept[next++ % 4];
  k.level = level;
  k.made = t_time_field_made;
  k.message.assign(message);
  k.record.clear();
  AppendRecord(k.record, level, message);
  return k.record;
}

constexpr auto kFlushInterval = std::chrono::milliseconds(5);
// A thread's buffer is written by the thread itself once it holds this much.
constexpr size_t kBufferLimit = 64 * 1024;

// The records of one thread not yet written: a ring that only its thread writes into
// (advancing `head`) and that only a holder of the write lock reads from (advancing `tail`).
struct ThreadBuffer {
  static constexpr size_t kSize = 2 * kBufferLimit;
  std::unique_ptr<char[]> ring{new char[kSize]};  // pages are touched only as records arrive
  std::atomic<size_t> head{0}, tail{0};           // byte counts, never wrapped

  size_t Used() const { return head.load(std::memory_order_relaxed) - tail.load(std::memory_order_acquire); }
  // The owning thread: appends `rec` when it fits.
  bool Put(std::string_view rec) {
    size_t h = head.load(std::memory_order_relaxed);
    if (kSize - (h - tail.load(std::memory_order_acquire)) < rec.size()) return false;
    size_t at = h % kSize, first = std::min(rec.size(), kSize - at);
    memcpy(ring.get() + at, rec.data(), first);
    memcpy(ring.get(), rec.data() + first, rec.size() - first);
    head.store(h + rec.size(), std::memory_order_release);
    return true;
  }
  // A holder of the write lock: moves what is in the ring to `out`.
  void TakeInto(std::string& out) {
    size_t h = head.load(std::memory_order_acquire), t = tail.load(std::memory_order_relaxed);
    while (t < h) {
      size_t at = t % kSize, n = std::min(h - t, kSize - at);
      out.append(ring.get() + at, n);
      t += n;
    }
    tail.store(t, std::memory_order_release);
  }
  void Clear() { tail.store(head.load(std::memory_order_relaxed), std::memory_order_relaxed); }
};

struct State {
  // Held for every write(2) of standard error and every emptying of buffers into `out`.
  // Lock order: write_mu, then reg_mu.
  std::mutex write_mu;
  std::string out;

  std::mutex reg_mu;
  std::vector<ThreadBuffer*> buffers;

  // Set when a record went into a buffer and the flusher has not yet taken it.
  std::atomic<bool> pending{false};
  // Set once the process is ending: every record is written at once from then on.
  std::atomic<bool> direct{false};

  std::mutex cv_mu;  // guards the three below
  std::condition_variable cv;
  bool flusher_running = false;
  std::chrono::milliseconds interval = kFlushInterval;
};

void FlushAtExit();
void LockForFork();
void UnlockAfterFork();
void ResetInChild();

// Never destroyed: records written by the destructors of other static objects, and the flusher
// thread still running while the process ends, find it intact.
State& GetState() {
  static State* s = [] {
    auto* st = new State();
    std::atexit(FlushAtExit);
    pthread_atfork(LockForFork, UnlockAfterFork, ResetInChild);
    return st;
  }();
  return *s;
}

void WriteOut(const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // records that cannot be written are dropped, never reported back
    }
    p += n;
    left -= size_t(n);
  }
}

// Empties every buffer, oldest thread first, into one write(2).
void DrainAll(State& s) {
  std::lock_guard w(s.write_mu);
  {
    std::lock_guard r(s.reg_mu);
    for (ThreadBuffer* b : s.buffers) b->TakeInto(s.out);
  }
  WriteOut(s.out);
  s.out.clear();
  if (s.out.capacity() > 4 * kBufferLimit) s.out.shrink_to_fit();
}

void FlushAtExit() {
  State& s = GetState();
  s.direct = true;
  DrainAll(s);
}

// Nothing of the logger may be held by a thread that fork leaves behind.
void LockForFork() {
  State& s = GetState();
  s.write_mu.lock();
  s.reg_mu.lock();
  s.cv_mu.lock();
}

void UnlockAfterFork() {
  State& s = GetState();
  s.cv_mu.unlock();
  s.reg_mu.unlock();
  s.write_mu.unlock();
}

// A child of fork has no flusher (the condition variable may still count the parent's as a
// waiter, so it is made anew), and the records in the buffers are the parent's to write.
void ResetInChild() {
  State& s = GetState();
  for (ThreadBuffer* b : s.buffers) b->Clear();
  s.pending = false;
  new (&s.cv) std::condition_variable();
  s.flusher_running = false;
  UnlockAfterFork();
}

void FlusherLoop(State* s) {
  std::unique_lock l(s->cv_mu);
  for (;;) {
    s->cv.wait(l, [&] { return s->pending.load(); });
    // Records that arrive in the next few milliseconds go out in the same write(2). The wait is
    // worked out anew when the interval changes.
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < since + s->interval) s->cv.wait_until(l, since + s->interval);
    l.unlock();
    s->pending = false;
    DrainAll(*s);
    l.lock();
  }
}

void WakeFlusher(State& s) {
  {
    std::lock_guard l(s.cv_mu);
    if (!s.flusher_running) {
      std::thread(FlusherLoop, &s).detach();
      s.flusher_running = true;
    }
  }
  s.cv.notify_one();
}

// The calling thread's buffer; its records are written when the thread ends.
struct BufferOwner {
  ThreadBuffer buffer;
  BufferOwner();
  ~BufferOwner();
};

thread_local ThreadBuffer* t_buffer = nullptr;
thread_local bool t_ended = false;

BufferOwner::BufferOwner() {
  State& s = GetState();
  std::lock_guard r(s.reg_mu);
  s.buffers.push_back(&buffer);
}

BufferOwner::~BufferOwner() {
  t_ended = true;
  t_buffer = nullptr;
  State& s = GetState();
  std::lock_guard w(s.write_mu);
  {
    std::lock_guard r(s.reg_mu);
    std::erase(s.buffers, &buffer);
  }
  std::string rest;
  buffer.TakeInto(rest);
  WriteOut(rest);
}

// Null while the thread is ending (records then go out at once).
ThreadBuffer* OwnBuffer() {
  if (t_buffer || t_ended) return t_buffer;
  thread_local BufferOwner owner;
  t_buffer = &owner.buffer;
  return t_buffer;
}

}  // namespace

void Write(Level level, std::string_view message) {
  if (auto sink = g_sink.load()) {
    sink(level, RecordOf(level, message));
    return;
  }
  State& s = GetState();
  ThreadBuffer* b = OwnBuffer();
  if (!b) {
    // The thread is ending and its buffer is gone.
    std::string line;
    AppendRecord(line, level, message);
    std::lock_guard w(s.write_mu);
    WriteOut(line);
    return;
  }
  std::string_view rec = RecordOf(level, message);
  if (!b->Put(rec)) {
    // No room (or a record larger than the ring): what waits goes first, then this one.
    std::lock_guard w(s.write_mu);
    b->TakeInto(s.out);
    s.out += rec;
    WriteOut(s.out);
    s.out.clear();
    return;
  }
  // Once the process is ending there is no flusher to wait for.
  if (level == Level::Error || b->Used() >= kBufferLimit || s.direct) {
    DrainAll(s);
    return;
  }
  if (!s.pending.load(std::memory_order_relaxed) && !s.pending.exchange(true)) WakeFlusher(s);
}

void Flush() {
  if (g_sink.load()) return;
  DrainAll(GetState());
}

void Init() { g_terminal = isatty(2) == 1; }

void SetSinkForTest(void (*sink)(Level, std::string_view)) {
  Flush();
  g_sink = sink;
  if (sink) g_terminal = false;
}

void SetFlushIntervalForTest(std::chrono::milliseconds interval) {
  State& s = GetState();
  {
    std::lock_guard l(s.cv_mu);
    s.interval = interval;
  }
  s.cv.notify_all();
}

namespace {

// The calling thread's buffer for the line a record is made of, emptied; kept from one record to
// the next (a line is written before the thread makes another).
std::string& LineBuffer() {
  thread_local std::string line;
  if (line.capacity() > 64 * 1024) line = std::string();
  line.clear();
  return line;
}

}  // namespace

namespace detail {

void WriteAt(Level level, const std::source_location& where, std::string_view message) {
  std::string& line = LineBuffer();
  AppendLinePrefix(line, where);
  line += message;
  Write(level, line);
}

}  // namespace detail

std::string RequestLog::head(const std::source_location& where) const {
  if (!setLine) return "";
  return LinePrefix(where) + RequestID + " " + LoggedInUser + " ";
}

void RequestLog::emit(Level level, const std::source_location& where, std::string_view msg) const {
  if (!setLine) {
    Write(level, msg);
    return;
  }
  std::string& line = LineBuffer();
  AppendLinePrefix(line, where);
  line += RequestID;
  line += ' ';
  line += LoggedInUser;
  line += ' ';
  line += msg;
  Write(level, line);
}

RequestLog NewRequestLog(const RequestContext& ctx) {
  return RequestLog(ctx.GetRequestID(), ctx.GetLoggedInUser());
}

RequestLog NewRequestLogFor(const web::Request& r) {
  return RequestLog(r.headers.Get("request_id"), r.headers.Get("logged_user"));
}

web::Handler HttpLogger(web::Handler next) {
  return [next = std::move(next)](web::Response& w, web::Request& r) {
    auto start = std::chrono::steady_clock::now();
    std::string id = "req-" + uuid::NewUUIDV4();
    std::string user;
    if (const std::string* u = r.ctx.Get<std::string>("User"))
      user.append("user(ID)=").append(*u);
    else if (auto t = r.ctx.Text("User"))
      user = "user(ID)=" + *t;
    // The two records of every request are built in one buffer each, without temporaries.
    std::string line;
    line.reserve(64 + user.size() + r.method.size() + r.path.size());
    line.append("Request ").append(id).append("-start ").append(user).append(": ");
    line.append(r.method).append(" ").append(r.path);
    // Written as Info writes it, without the copy of the line that a value of a call makes.
    detail::WriteAt(Level::Info, std::source_location::current(), line);
    r.headers.Set("request_id", id);
    r.headers.Set("logged_user", user);
    auto role = r.ctx.Text("Role");
    r.headers.Set("logged_role", role ? *role : std::string("<nil>"));

    next(w, r);

    auto elapsed = std::chrono::steady_clock::now() - start;
    int status = w.Status();
    line.clear();
    line.append("Completed request ").append(id).append("-end ").append(user).append(": ");
    line.append(r.method).append(" ").append(r.path).append(" ").append(web::StatusText(status));
    char num[16];
    auto end = std::to_chars(num, num + sizeof num, status).ptr;
    line.append(" (").append(num, end).append(") in ");
    line.append(FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed))).append(".");
    if (status >= 400) line.append(" Response body: ").append(w.LastWrite()).append(".");
    detail::WriteAt(Level::Info, std::source_location::current(), line);
  };
}

}  // namespace uxlog
