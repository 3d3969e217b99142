/*
 * Turns schedule text into objects that compute the next run, and runs jobs at those times. Parse
 * yields either a fixed period or five bit masks; the masks are searched in local civil time, and
 * each match is then converted to an instant, which is where daylight-saving changes are handled.
 * The table keeps a next run for each entry under `mu_`. Its thread sleeps until the earliest one,
 * then RunDue copies the due jobs, advances their entries and starts the jobs with the lock
 * released. Runs on the default runner are counted under a second mutex, so Stop can wait for them
 * after joining the thread.
 */
#include "cron/cron.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <limits>
#include <map>
#include <optional>
#include <vector>

#include "base/localzone.hpp"

namespace cron {

namespace {

using Seconds = int64_t;  // Unix seconds

// ---- civil dates (proleptic Gregorian) ----

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the end; January and February belong
  // to the year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted to round down: year -1 falls in
  // era -1 with `yoe` 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // (153 * month + 2) / 5 is the number of days before a month counted from March = 0. For 1
  // January 1970 the month is 10 and `doy` 306, `doe` is 135080, and with era 4 the result is
  // 584388 + 135080 - 719468 = 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// 0 = Sunday.
unsigned weekday(int64_t days) { return static_cast<unsigned>(((days % 7) + 7 + 4) % 7); }

// A local clock reading without seconds, so equality means the same minute. It names no instant by
// itself: a reading can occur twice or not at all.
struct Civil {
  int64_t y = 1970;
  unsigned mon = 1, d = 1, h = 0, min = 0;
  bool operator==(const Civil&) const = default;
};

Civil localCivil(Seconds t, long* offset = nullptr) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  base::localzone::ToLocal(tt, tm);  // the process's zone, which the server can change while it runs
  if (offset) *offset = tm.tm_gmtoff;
  return Civil{tm.tm_year + 1900LL, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday),
               static_cast<unsigned>(tm.tm_hour), static_cast<unsigned>(tm.tm_min)};
}

// Seconds east of UTC: local time is UTC plus this value, so a naive reading minus it gives the
// instant.
long offsetAt(Seconds t) {
  long off = 0;
  localCivil(t, &off);
  return off;
}

// The civil time read as if it were UTC.
Seconds naiveSeconds(const Civil& c) {
  return daysFromCivil(c.y, c.mon, c.d) * 86400 + c.h * 3600 + c.min * 60;
}

// The first instant after `after` at which the local clock shows `c`: the first of two
// occurrences in a repeated hour; the end of the gap for a time a spring-forward skips.
// nullopt when every such instant is at or before `after`.
std::optional<Seconds> instantOf(const Civil& c, Seconds after) {
  // The offset is needed to find the instant, and the instant to find the offset. Probing 36 hours
  // to either side, more than any zone's offset, yields the offsets before and after a change near
  // `c`.
  const Seconds naive = naiveSeconds(c);
  const long before = offsetAt(naive - 86400 - 43200);
  const long later = offsetAt(naive + 86400 + 43200);
  std::vector<Seconds> hits;
  for (long off : {before, later}) {
    Seconds u = naive - off;
    // A reading counts only if it converts back to `c`. When 02:30 repeats as the offset falls
    // from 7200 to 3600, both naive - 7200 and naive - 3600 pass, and sorting puts the former
    // first. Without a change the two are equal and kept once.
    if (localCivil(u) == c && std::find(hits.begin(), hits.end(), u) == hits.end()) hits.push_back(u);
  }
  std::sort(hits.begin(), hits.end());
  for (Seconds u : hits) {
    if (u > after) return u;
  }
  // Any hit left here is at or before `after`. With no hit and equal offsets there is no gap to
  // search.
  if (!hits.empty() || before == later) return std::nullopt;
  // In a gap: the instant at which the new offset begins lies between the two readings.
  Seconds lo = naive - std::max(before, later), hi = naive - std::min(before, later);
  // Bisects for the first second with the new offset. If 02:30 is skipped as the offset goes from
  // 3600 to 7200 at 01:00 UTC, the search starts with 00:30 and 01:30 UTC and ends at 01:00 UTC.
  while (lo < hi) {
    Seconds mid = lo + (hi - lo) / 2;
    if (offsetAt(mid) == before) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo > after) return lo;
  return std::nullopt;
}

// Rounds down, where duration_cast rounds toward zero: half a second before the epoch gives -1,
// not 0.
Seconds toSeconds(Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() -
         (t.time_since_epoch() < Time::duration::zero() &&
                  t.time_since_epoch() % std::chrono::seconds(1) != Time::duration::zero()
              ? 1
              : 0);
}
Time fromSeconds(Seconds s) { return Time(std::chrono::seconds(s)); }

// ---- the five-field schedule ----

struct FieldRange {
  unsigned lo, hi;
  const char* const* names;  // nullptr, or names for lo.. in order
};

constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// Bit n of a mask stands for the value n, so `doms` and `months` start at bit 1. In `dows` bit 0
// is Sunday, and Parse folds bit 7 into it before the object is used.
class Fields : public Schedule {
 public:
  uint64_t minutes = 0, hours = 0, doms = 0, months = 0, dows = 0;
  bool domStar = false, dowStar = false;

  bool dayMatches(int64_t y, unsigned m, unsigned d) const {
    bool dom = doms >> d & 1;
    bool dow = dows >> weekday(daysFromCivil(y, m, d)) & 1;
    if (domStar || dowStar) return dom && dow;
    return dom || dow;
  }

  // Checks month, day, hour and minute in that order; a mismatch jumps to the start of the next
  // such unit and begins again at the month. For "0 9 * * 1" from Saturday 10:15, the search goes
  // to Sunday 00:00, Monday 00:00, then hour by hour to 09:00.
  Time Next(Time afterT) const override {
    const Seconds after = toSeconds(afterT);
    Civil c = localCivil(after);
    // The search starts at the minute after the one the clock shows; a local time never goes
    // back, so a repeated hour is not searched twice.
    auto nextDay = [&] {
      c.h = 0;
      c.min = 0;
      if (++c.d > daysInMonth(c.y, c.mon)) {
        c.d = 1;
        if (++c.mon > 12) {
          c.mon = 1;
          ++c.y;
        }
      }
    };
    auto nextHour = [&] {
      c.min = 0;
      if (++c.h > 23) nextDay();
    };
    auto nextMinute = [&] {
      if (++c.min > 59) nextHour();
    };
    nextMinute();
    // Eight years cover the longest distance between two leap days, as from 2096 to 2104, because
    // 2100 is not a leap year.
    const int64_t lastYear = c.y + 8;
    while (c.y <= lastYear) {
      if (!(months >> c.mon & 1)) {
        c.d = 1;
        c.h = 0;
        c.min = 0;
        if (++c.mon > 12) {
          c.mon = 1;
          ++c.y;
        }
        continue;
      }
      if (!dayMatches(c.y, c.mon, c.d)) {
        nextDay();
        continue;
      }
      if (!(hours >> c.h & 1)) {
        nextHour();
        continue;
      }
      if (!(minutes >> c.min & 1)) {
        nextMinute();
        continue;
      }
      if (auto at = instantOf(c, after)) return fromSeconds(*at);
      nextMinute();
    }
    // Stands for "no further run"; the table's thread sets no deadline for such an entry.
    return Time::max();
  }
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Keeps empty pieces, and returns one empty piece for empty input. The pieces are views into `s`,
// so its characters must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// The whole text must be digits: "5x" stops early and "-5" is refused, as from_chars takes no sign
// for an unsigned target.
bool parseNumber(std::string_view s, unsigned& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool parseValue(std::string_view s, const FieldRange& r, unsigned& out) {
  // Numbers are not checked against the range here; parseField does that for both ends.
  if (parseNumber(s, out)) return true;
  if (!r.names) return false;
  std::string l = lower(s);
  for (unsigned i = 0; i <= r.hi - r.lo; ++i) {
    if (r.names[i] && l == r.names[i]) {
      out = r.lo + i;
      return true;
    }
  }
  return false;
}

// Adds to `bits`, so a list is the union of its items. After an error the mask may be partly
// filled; Parse then discards the whole object.
base::Error parseField(std::string_view field, const FieldRange& r, uint64_t& bits, const char* what) {
  auto bad = [&](std::string_view why) {
    return base::Error("invalid " + std::string(what) + " field \"" + std::string(field) + "\": " + std::string(why));
  };
  if (field.empty()) return bad("empty");
  for (std::string_view item : split(field, ',')) {
    std::string_view range = item;
    unsigned step = 1;
    bool stepped = false;
    if (size_t slash = item.find('/'); slash != std::string_view::npos) {
      range = item.substr(0, slash);
      if (!parseNumber(item.substr(slash + 1), step) || step == 0) return bad("bad step");
      stepped = true;
    }
    unsigned lo = 0, hi = 0;
    if (range == "*" || range == "?") {
      lo = r.lo;
      hi = r.hi;
    } else if (size_t dash = range.find('-'); dash != std::string_view::npos) {
      if (!parseValue(range.substr(0, dash), r, lo) || !parseValue(range.substr(dash + 1), r, hi))
        return bad("bad range");
    } else {
      if (!parseValue(range, r, lo)) return bad("bad value");
      // A single value with a step runs on to the end of the range: "5/20" for minutes sets 5, 25
      // and 45, while plain "5" sets only itself.
      hi = stepped ? r.hi : lo;
    }
    // Also keeps the shift below within 64 bits, since the highest limit in use is 59.
    if (lo < r.lo || hi > r.hi || lo > hi) return bad("out of range");
    for (unsigned v = lo; v <= hi; v += step) bits |= uint64_t{1} << v;
  }
  return {};
}

// Reads pairs of number and unit and adds them up: "1m30s" gives 60 + 30 = 90 seconds.
base::Result<std::chrono::seconds> parseDuration(std::string_view s) {
  auto bad = [&] { return base::Result<std::chrono::seconds>{{}, base::Error("invalid duration \"" + std::string(s) + "\"")}; };
  if (s.empty()) return bad();
  int64_t total = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    // Either no digit stands here, or the digits end the text without a unit.
    if (j == i || j == s.size()) return bad();
    int64_t n = 0;
    auto [p, ec] = std::from_chars(s.data() + i, s.data() + j, n);
    if (ec != std::errc() || n > 100000000) return bad();
    int64_t unit = s[j] == 'h' ? 3600 : s[j] == 'm' ? 60 : s[j] == 's' ? 1 : 0;
    // A unit must be followed by a digit or the end, so "5ms" is refused instead of being read as
    // minutes.
    if (!unit || (j + 1 < s.size() && !std::isdigit(static_cast<unsigned char>(s[j + 1])))) return bad();
    total += n * unit;
    i = j + 1;
  }
  // A period of zero would make Every::NextAfterRun divide by zero.
  if (total <= 0) return {{}, base::Error("invalid duration \"" + std::string(s) + "\": not positive")};
  return {std::chrono::seconds(total), {}};
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

Time Every::Next(Time after) const {
  // Drops the fraction of a second, so the grid lies on whole seconds: 10.7 s with a period of 30
  // s gives 40 s.
  return fromSeconds(toSeconds(after)) + period_;
}

// Skips the grid points already missed. With `due` 100, a period of 30 and `now` 175, 130 is past;
// 75 / 30 gives 2, so the next run is 100 + 30 * 3 = 190. A point equal to `now` is skipped too.
Time Every::NextAfterRun(Time due, Time now) const {
  Time next = due + period_;
  if (next > now) return next;
  auto behind = (now - due) / period_;
  return due + period_ * (behind + 1);
}

base::Result<std::shared_ptr<const Schedule>> Parse(std::string_view specIn) {
  std::string_view spec = trim(specIn);
  using R = base::Result<std::shared_ptr<const Schedule>>;
  if (spec.starts_with("@every ")) {
    auto [d, err] = parseDuration(trim(spec.substr(7)));
    if (err) return R{{}, err};
    return R{std::make_shared<Every>(d), {}};
  }
  static const std::map<std::string, std::string, std::less<>> kAliases{
      {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"},
      {"@weekly", "0 0 * * 0"}, {"@daily", "0 0 * * *"},    {"@midnight", "0 0 * * *"},
      {"@hourly", "0 * * * *"}};
  // Declared out here because `spec`, and later `fields`, point into it.
  std::string expanded;
  if (spec.starts_with('@')) {
    auto it = kAliases.find(spec);
    if (it == kAliases.end()) return R{{}, base::Error("unknown schedule \"" + std::string(spec) + "\"")};
    expanded = it->second;
    spec = expanded;
  }
  std::vector<std::string_view> fields;
  for (std::string_view part : split(spec, ' ')) {
    part = trim(part);
    // Dropping empty pieces lets several spaces stand between two fields.
    if (!part.empty()) fields.push_back(part);
  }
  if (fields.size() != 5)
    return R{{}, base::Error("expected 5 fields, found " + std::to_string(fields.size()) + ": \"" +
                              std::string(specIn) + "\"")};
  auto f = std::make_shared<Fields>();
  struct Spec {
    uint64_t* bits;
    FieldRange range;
    const char* what;
  };
  const Spec specs[] = {{&f->minutes, {0, 59, nullptr}, "minute"},
                        {&f->hours, {0, 23, nullptr}, "hour"},
                        {&f->doms, {1, 31, nullptr}, "day of month"},
                        {&f->months, {1, 12, kMonthNames}, "month"},
                        {&f->dows, {0, 7, kDayNames}, "day of week"}};
  for (size_t i = 0; i < 5; ++i) {
    if (auto err = parseField(fields[i], specs[i].range, *specs[i].bits, specs[i].what)) return R{{}, err};
  }
  // "5-7" sets bits 5, 6 and 7; weekday() returns 0 to 6, so bit 7 has to become bit 0 to match a
  // Sunday.
  if (f->dows >> 7 & 1) f->dows = (f->dows & ~(uint64_t{1} << 7)) | 1;
  f->domStar = fields[2].front() == '*' || fields[2].front() == '?';
  f->dowStar = fields[4].front() == '*' || fields[4].front() == '?';
  // A day that no year has (30 February) would never run.
  bool someDay = false;
  // 2024 is a leap year, so 29 February counts as a day that comes.
  for (unsigned m = 1; m <= 12 && !someDay; ++m) {
    if (!(f->months >> m & 1)) continue;
    for (unsigned d = 1; d <= daysInMonth(2024, m); ++d) someDay |= (f->doms >> d & 1) != 0;
  }
  // With both day fields restricted, either one runs the day, and every weekday comes.
  if (!someDay && (f->domStar || f->dowStar)) return R{{}, base::Error("schedule never runs: \"" + std::string(specIn) + "\"")};
  return R{f, {}};
}

// ---- the job table ----

Table::Table() : Table(Options{}) {}
Table::Table(Options opts) : opts_(std::move(opts)) {
  // An Options object may arrive with an empty `now`; the other methods call it without a check.
  if (!opts_.now) opts_.now = [] { return Clock::now(); };
}
Table::~Table() { Stop(); }

base::Result<Table::EntryID> Table::Add(std::string_view spec, Job job) {
  auto [schedule, err] = Parse(spec);
  if (err) return {0, err};
  return {Add(std::move(schedule), std::move(job)), {}};
}

Table::EntryID Table::Add(std::shared_ptr<const Schedule> schedule, Job job) {
  Time now = opts_.now();
  std::lock_guard<std::mutex> g(mu_);
  EntryID id = ++lastID_;
  // Has to come before the entry is built, which moves `schedule` away.
  Time next = schedule->Next(now);
  entries_.emplace(id, Entry{std::move(schedule), std::move(job), next});
  // The new entry may be due before the time the thread is sleeping until.
  changed_.notify_all();
  return id;
}

void Table::Remove(EntryID id) {
  std::lock_guard<std::mutex> g(mu_);
  entries_.erase(id);
  changed_.notify_all();
}

Time Table::NextRun(EntryID id) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = entries_.find(id);
  return it == entries_.end() ? Time{} : it->second.next;
}

size_t Table::Size() const {
  std::lock_guard<std::mutex> g(mu_);
  return entries_.size();
}

// Jobs are copied under the lock and started after it is released, so a job or runner may itself
// call Add or Remove, and an entry removed meanwhile does not destroy a job about to run.
size_t Table::RunDue(Time now) {
  std::vector<Job> due;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (auto& [id, e] : entries_) {
      if (e.next > now) continue;
      due.push_back(e.job);
      // Advanced before the job starts, so another call with the same `now` does not start it
      // again. An entry several periods late is run once.
      e.next = e.schedule->NextAfterRun(e.next, now);
    }
  }
  for (auto& job : due) {
    if (opts_.runner) {
      opts_.runner(std::move(job));
    } else {
      runOnThread(std::move(job));
    }
  }
  return due.size();
}

void Table::runOnThread(Job job) {
  {
    std::lock_guard<std::mutex> g(runsMu_);
    // Counted before the thread exists; otherwise Stop could see 0 and return while a run is about
    // to begin.
    ++runs_;
  }
  std::thread([this, job = std::move(job)] {
    job();
    std::lock_guard<std::mutex> g(runsMu_);
    // Notifies with the lock held, so Stop cannot return, and the table cannot be destroyed,
    // before this thread has finished with the condition variable.
    if (--runs_ == 0) runsDone_.notify_all();
  }).detach();
}

void Table::Start() {
  std::lock_guard<std::mutex> g(mu_);
  if (running_) return;
  Time now = opts_.now();
  // Next runs are computed afresh, so runs missed while the table was stopped are not made up.
  for (auto& [id, e] : entries_) e.next = e.schedule->Next(now);
  running_ = true;
  stopping_ = false;
  thread_ = std::thread([this] { loop(); });
}

// Holds `mu_` except while it waits or runs due jobs. Each wait is followed by a fresh look at the
// entries, which makes spurious wakes harmless.
void Table::loop() {
  std::unique_lock<std::mutex> l(mu_);
  while (!stopping_) {
    if (entries_.empty()) {
      changed_.wait(l);
      continue;
    }
    Time earliest = Time::max();
    for (const auto& [id, e] : entries_) earliest = std::min(earliest, e.next);
    if (earliest == Time::max()) {
      changed_.wait(l);
      continue;
    }
    if (opts_.now() < earliest) {
      changed_.wait_until(l, earliest);
      continue;  // woken early, by a change or by the deadline: look again
    }
    // RunDue takes `mu_` itself, and the mutex is not recursive. Entries and `stopping_` may
    // change meanwhile, so nothing computed above is used again.
    l.unlock();
    RunDue(opts_.now());
    l.lock();
  }
}

void Table::Stop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (running_) {
      stopping_ = true;
      running_ = false;
      changed_.notify_all();
      // Moved out under the lock but joined after it is released, because the loop needs `mu_` to
      // see `stopping_` and end.
      t = std::move(thread_);
    }
  }
  if (t.joinable()) t.join();
  std::unique_lock<std::mutex> l(runsMu_);
  // Reached on every call, also when the table was never started, since RunDue may have been
  // called directly. A job on the default runner must not call Stop: its own run is counted, so
  // the wait would not end.
  runsDone_.wait(l, [this] { return runs_ == 0; });
}

}  // namespace cron
