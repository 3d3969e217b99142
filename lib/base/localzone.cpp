/*
 * Keeps one time zone for the process and turns instants into local dates and RFC 3339 text and
 * back. Load checks a name and reads the file, Parse builds a Zone from its bytes and ParseRule
 * reads the rule text at its end; TypeAt then picks the offset for an instant. SetCurrent
 * publishes a zone through an atomic pointer and a counter, and ToLocal reads it through a
 * per-thread copy, falling back to localtime_r when none is set.
 */
#include "base/localzone.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>

namespace base::localzone {

namespace {

// Rounds down where C++ division rounds towards zero, so that instants before 1970 fall on the
// right day: floorDiv(-1, 86400) is -1, not 0.
long long floorDiv(long long a, long long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Counts years from March, so that the leap day comes last and one formula fits the month lengths.
// 1970-01-01 becomes day 306 of year 1969; era 4 begins at 584388 and the 135080 days within it
// bring the sum to 719468, which the last step takes off to give 0.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = floorDiv(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

void civilFromDays(long long z, long long& y, unsigned& m, unsigned& d) {
  z += 719468;
  const long long era = floorDiv(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<long long>(yoe) + era * 400 + (m <= 2);
}

bool leap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days since 1970 of the rule's day in year y.
long long ruleDay(const Zone::Rule::When& w, long long y) {
  if (w.kind == 1) {  // Jn: 1..365, February 29 never counted
    long long d = daysFromCivil(y, 1, 1) + w.day - 1;
    // In a leap year the 60th day is February 29, which Jn skips, so J60 moves on by one and means
    // March 1 in every year.
    if (leap(y) && w.day >= 60) ++d;
    return d;
  }
  if (w.kind == 2) return daysFromCivil(y, 1, 1) + w.day;
  const long long first = daysFromCivil(y, static_cast<unsigned>(w.month), 1);
  const int firstWday = static_cast<int>(floorDiv(first + 4, 7) * -7 + first + 4);
  // The first wanted weekday of the month, then whole weeks on. M3.2.0 in 2021: March 1 is a
  // Monday, so the first Sunday is the 7th and the second the 14th. Week 5 can run past the month,
  // as M3.5.0 does with April 4, and the loop below steps back to March 28.
  long long d = first + ((w.wday - firstWday + 7) % 7) + 7LL * (w.week - 1);
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int mdays = kDays[w.month - 1] + (w.month == 2 && leap(y) ? 1 : 0);
  while (d >= first + mdays) d -= 7;
  return d;
}

Zone::Type ruleType(const Zone::Rule& r, long long t) {
  if (!r.hasDST) return r.std;
  long long days = floorDiv(t + r.std.offset, 86400);
  long long y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  // Start is given in standard local time, end in daylight local time.
  const long long start = ruleDay(r.start, y) * 86400 + r.start.secs - r.std.offset;
  // For EST5EDT,M3.2.0,M11.1.0 both changes are at 02:00 local time, which is 07:00 UTC at the
  // start and 06:00 UTC at the end.
  const long long end = ruleDay(r.end, y) * 86400 + r.end.secs - r.dst.offset;
  // Where daylight time spans New Year, start lies after end within the year, and daylight time is
  // what lies outside end..start. The instant of a change already belongs to the new type.
  bool inDST = start < end ? (t >= start && t < end) : !(t >= end && t < start);
  return inDST ? r.dst : r.std;
}

// ---- POSIX rule text ----

bool name(const std::string& s, size_t& i, std::string& out) {
  if (i < s.size() && s[i] == '<') {
    size_t e = s.find('>', i);
    if (e == std::string::npos) return false;
    out = s.substr(i + 1, e - i - 1);
    i = e + 1;
    return !out.empty();
  }
  size_t b = i;
  while (i < s.size() && std::isalpha(static_cast<unsigned char>(s[i]))) ++i;
  out = s.substr(b, i - b);
  return out.size() >= 3;
}

// Reads h, h:mm or h:mm:ss as seconds and moves i past it: "-5:30" gives -19800. A colon with no
// digit after it fails.
bool hms(const std::string& s, size_t& i, long& out, bool sign) {
  int neg = 1;
  if (sign && i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-' ? -1 : 1;
  long parts[3] = {0, 0, 0};
  for (int p = 0; p < 3; ++p) {
    size_t b = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) parts[p] = parts[p] * 10 + (s[i++] - '0');
    if (i == b) return false;
    if (p < 2 && i < s.size() && s[i] == ':') {
      ++i;
      continue;
    }
    break;
  }
  out = neg * (parts[0] * 3600 + parts[1] * 60 + parts[2]);
  return true;
}

bool number(const std::string& s, size_t& i, int& out) {
  size_t b = i;
  out = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) out = out * 10 + (s[i++] - '0');
  return i != b;
}

bool when(const std::string& s, size_t& i, Zone::Rule::When& w) {
  if (i < s.size() && s[i] == 'M') {
    ++i;
    w.kind = 0;
    if (!number(s, i, w.month) || i >= s.size() || s[i++] != '.') return false;
    if (!number(s, i, w.week) || i >= s.size() || s[i++] != '.') return false;
    if (!number(s, i, w.wday)) return false;
    if (w.month < 1 || w.month > 12 || w.week < 1 || w.week > 5 || w.wday > 6) return false;
  } else if (i < s.size() && s[i] == 'J') {
    ++i;
    w.kind = 1;
    if (!number(s, i, w.day) || w.day < 1 || w.day > 365) return false;
  } else {
    w.kind = 2;
    if (!number(s, i, w.day) || w.day > 365) return false;
  }
  w.secs = 7200;
  if (i < s.size() && s[i] == '/') {
    ++i;
    if (!hms(s, i, w.secs, true)) return false;
  }
  return true;
}

uint32_t be32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
int64_t be64(const unsigned char* p) { return static_cast<int64_t>((uint64_t(be32(p)) << 32) | be32(p + 4)); }

std::atomic<std::shared_ptr<const Zone>>& current() {
  static auto* z = new std::atomic<std::shared_ptr<const Zone>>();
  return *z;
}
std::atomic<unsigned long> generation{0};

// Abbreviations live for the process, so that tm_zone stays valid after a swap.
const char* keep(const std::string& abbrev) {
  static std::mutex mu;
  static auto* names = new std::set<std::string>();
  std::lock_guard<std::mutex> g(mu);
  return names->insert(abbrev).first->c_str();
}

}  // namespace

// Builds the rule in r and copies it to out only when the whole text fits, so a refusal leaves out
// unchanged. EST5EDT,M3.2.0,M11.1.0 gives a standard offset of -18000 and, with no second offset
// written, daylight time one hour ahead at -14400.
bool ParseRule(const std::string& text, Zone::Rule& out) {
  Zone::Rule r;
  size_t i = 0;
  if (!name(text, i, r.std.abbrev)) return false;
  long off = 0;
  if (!hms(text, i, off, true)) return false;
  r.std.offset = -off;  // POSIX offsets count west of UTC
  if (i < text.size()) {
    if (!name(text, i, r.dst.abbrev)) return false;
    r.hasDST = true;
    r.dst.dst = true;
    r.dst.offset = r.std.offset + 3600;
    if (i < text.size() && text[i] != ',') {
      if (!hms(text, i, off, true)) return false;
      r.dst.offset = -off;
    }
    if (i >= text.size() || text[i++] != ',') return false;
    if (!when(text, i, r.start) || i >= text.size() || text[i++] != ',') return false;
    if (!when(text, i, r.end)) return false;
    if (i != text.size()) return false;
  }
  r.std.kept = keep(r.std.abbrev);
  r.dst.kept = keep(r.dst.abbrev);
  out = r;
  return true;
}

// An instant equal to a transition already belongs to the new type: with transitions 100 and 200,
// 150 takes the type of the first and 200 that of the second, or the footer's rule if there is
// one.
Zone::Type Zone::TypeAt(std::time_t t) const {
  if (transitions.empty() || t < transitions.front()) {
    if (transitions.empty() && hasFooter) return ruleType(footer, t);
    // Before the first transition: the first standard type (or the first type).
    for (const auto& ty : types)
      if (!ty.dst) return ty;
    return types.empty() ? Type{0, false, "UTC", "UTC"} : types.front();
  }
  if (t >= transitions.back() && hasFooter) return ruleType(footer, t);
  auto it = std::upper_bound(transitions.begin(), transitions.end(), static_cast<long long>(t));
  size_t k = static_cast<size_t>(it - transitions.begin()) - 1;
  return types[index[k]];
}

base::Result<std::shared_ptr<const Zone>> Parse(const std::string& zoneName, const std::string& data) {
  auto bad = [](const char* why) { return base::Result<std::shared_ptr<const Zone>>{nullptr, base::Error(why)}; };
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  if (n < 44 || std::memcmp(p, "TZif", 4) != 0) return bad("not a zone information file");
  const char version = static_cast<char>(p[4]);
  auto counts = [&](size_t at, uint32_t c[6]) {
    for (int k = 0; k < 6; ++k) c[k] = be32(p + at + 20 + 4 * k);
  };
  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  uint32_t c[6];
  counts(0, c);
  size_t at = 44;
  int timeSize = 4;
  if (version >= '2') {
    // From version 2 on, a block with 4-byte times comes before a second header and its block with
    // 8-byte times. Only the second block is used; the first is stepped over by its counts.
    size_t skip = c[3] * 5ull + c[4] * 6ull + c[5] + c[2] * 8ull + c[1] + c[0];
    at += skip;
    if (at + 44 > n || std::memcmp(p + at, "TZif", 4) != 0) return bad("zone file cut short");
    counts(at, c);
    at += 44;
    timeSize = 8;
  }
  const size_t need = c[3] * (size_t(timeSize) + 1) + c[4] * 6ull + c[5] + c[2] * (timeSize + 4ull) + c[1] + c[0];
  // Covers the records up to the footer at once, which is why the loops below read without bounds
  // tests.
  if (at + need > n || c[4] == 0) return bad("zone file cut short");
  auto z = std::make_shared<Zone>();
  z->name = zoneName;
  for (uint32_t k = 0; k < c[3]; ++k) {
    // The 4-byte form is made signed before it is widened, so that instants before 1970 stay
    // negative.
    z->transitions.push_back(timeSize == 8 ? be64(p + at) : static_cast<int32_t>(be32(p + at)));
    at += timeSize;
  }
  for (uint32_t k = 0; k < c[3]; ++k) {
    // TypeAt indexes types with this number unchecked, so it must be in range here.
    if (p[at] >= c[4]) return bad("zone file names an unknown type");
    z->index.push_back(p[at++]);
  }
  std::vector<uint8_t> abbrIdx;
  for (uint32_t k = 0; k < c[4]; ++k) {
    Zone::Type ty;
    ty.offset = static_cast<int32_t>(be32(p + at));
    ty.dst = p[at + 4] != 0;
    abbrIdx.push_back(p[at + 5]);
    z->types.push_back(ty);
    at += 6;
  }
  std::string chars(reinterpret_cast<const char*>(p + at), c[5]);
  at += c[5];
  for (size_t k = 0; k < z->types.size(); ++k) {
    // Names lie end to end, each closed by a zero byte, and a type gives the position of its own:
    // with LMT and IST stored in turn, position 4 reads IST. A position past the names leaves the
    // abbreviation empty.
    if (abbrIdx[k] < chars.size()) z->types[k].abbrev = chars.c_str() + abbrIdx[k];
    z->types[k].kept = keep(z->types[k].abbrev);
  }
  at += c[2] * (timeSize + 4ull) + c[1] + c[0];
  if (version >= '2' && at < n && p[at] == '\n') {
    size_t e = data.find('\n', at + 1);
    if (e != std::string::npos) {
      std::string rule = data.substr(at + 1, e - at - 1);
      // A rule that ParseRule refuses does not fail the file: hasFooter stays false and the last
      // transition's type remains in force.
      if (!rule.empty()) z->hasFooter = ParseRule(rule, z->footer);
    }
  }
  return {z, {}};
}

std::shared_ptr<const Zone> UTC() {
  static const std::shared_ptr<const Zone> utc = [] {
    auto z = std::make_shared<Zone>();
    z->name = "UTC";
    z->types.push_back({0, false, "UTC", "UTC"});
    return std::shared_ptr<const Zone>(z);
  }();
  return utc;
}

base::Result<std::shared_ptr<const Zone>> Load(const std::string& zoneName, const std::string& dir) {
  if (zoneName.empty() || zoneName == "UTC") return {UTC(), {}};
  if (zoneName.find("..") != std::string::npos || zoneName[0] == '/' || zoneName[0] == '\\')
    return {nullptr, base::Error("time: invalid location name")};
  for (unsigned char ch : zoneName) {
    bool ok = std::isalnum(ch) || ch == '/' || ch == '_' || ch == '+' || ch == '-' || ch == '.';
    if (!ok) return {nullptr, base::Error("time: invalid location name")};
  }
  std::ifstream in(dir + "/" + zoneName, std::ios::binary);
  if (!in) return {nullptr, base::Error("unknown time zone " + zoneName)};
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto [z, err] = Parse(zoneName, data);
  if (err) return {nullptr, base::Error("unknown time zone " + zoneName + ": " + err.Text())};
  return {z, {}};
}

namespace {

// The zone as this thread last read it, read again only when the generation has moved: loading
// the shared pointer itself takes a lock and bumps a counter that every thread shares, and every
// date of every row read or written asks for the zone. SetCurrent stores the zone before it
// moves the generation, so a thread that sees the new generation reads the new zone.
struct ThreadZone {
  // Differs from the counter's starting 0, so a thread's first call loads the zone.
  unsigned long gen = ~0UL;
  std::shared_ptr<const Zone> zone;
};

const Zone* threadZone() {
  thread_local ThreadZone c;
  // The counter is read before the zone. If a swap falls between the two, the newer zone is kept
  // under the older number and merely read again next time; the other order could file an old zone
  // under the new number and hold on to it.
  const unsigned long g = generation.load(std::memory_order_acquire);
  if (c.gen != g) {
    c.zone = current().load();
    c.gen = g;
  }
  return c.zone.get();
}

}  // namespace

std::shared_ptr<const Zone> Current() { return current().load(); }

bool SetZoneOffsetAt(std::time_t t, long& offset) {
  const Zone* z = threadZone();
  if (!z) return false;
  offset = z->TypeAt(t).offset;
  return true;
}

// Null is allowed and gives local time back to the C library, as ToLocal then finds no zone.
void SetCurrent(std::shared_ptr<const Zone> zone) {
  current().store(std::move(zone));
  generation.fetch_add(1, std::memory_order_release);
}

unsigned long Generation() { return generation.load(); }

long long DaysFromCivil(long long y, unsigned m, unsigned d) { return daysFromCivil(y, m, d); }

void BrokenDown(std::time_t t, long offset, std::tm& out) {
  const long long local = static_cast<long long>(t) + offset;
  const long long days = floorDiv(local, 86400);
  const long long secs = local - days * 86400;
  long long y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  out = std::tm{};
  out.tm_year = static_cast<int>(y - 1900);
  out.tm_mon = static_cast<int>(m) - 1;
  out.tm_mday = static_cast<int>(d);
  out.tm_hour = static_cast<int>(secs / 3600);
  out.tm_min = static_cast<int>(secs / 60 % 60);
  out.tm_sec = static_cast<int>(secs % 60);
  out.tm_wday = static_cast<int>(floorDiv(days + 4, 7) * -7 + days + 4);  // 1970-01-01 was a Thursday
  out.tm_yday = static_cast<int>(days - daysFromCivil(y, 1, 1));
  out.tm_gmtoff = offset;
  out.tm_isdst = -1;
}

void ToLocal(std::time_t t, std::tm& out) {
  const Zone* z = threadZone();
  if (!z) {
    localtime_r(&t, &out);
    return;
  }
  Zone::Type ty = z->TypeAt(t);
  // BrokenDown clears the whole struct, so the daylight flag and the name go in after it. The name
  // comes from kept, because the text of abbrev ends with ty.
  BrokenDown(t, ty.offset, out);
  out.tm_isdst = ty.dst ? 1 : 0;
  out.tm_zone = ty.kept;
}

long OffsetAt(std::time_t t) {
  std::tm tm{};
  ToLocal(t, tm);
  return tm.tm_gmtoff;
}

std::string AbbrevAt(std::time_t t) {
  std::tm tm{};
  ToLocal(t, tm);
  return tm.tm_zone ? tm.tm_zone : "";
}

std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor and not a cast, which would round towards zero: half a second before 1970 becomes second
  // -1 plus 500000000 nanoseconds, so the fraction is never negative.
  const auto secs = floor<seconds>(t);
  const long long nanos = duration_cast<nanoseconds>(t - secs).count();
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  ToLocal(tt, tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos > 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%09lld", nanos);
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  const long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  const long a = off < 0 ? -off : off;
  char zone[48];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
  return out + zone;
}

base::Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return base::Result<std::chrono::system_clock::time_point>{{}, base::Error("cannot parse \"" + std::string(s) + "\" as RFC 3339")}; };
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  if (s.size() < 20 || !num(0, 4, Y) || s[4] != '-' || !num(5, 2, M) || s[7] != '-' || !num(8, 2, D) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, m) ||
      s[16] != ':' || !num(17, 2, sec))
    return bad();
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return bad();
  size_t i = 19;
  long long nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are read but dropped, so longer fractions are cut, not rounded.
      // Shorter ones are scaled up below: .25 becomes 25 and then 250000000.
      if (digits < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return bad();
    while (digits++ < 9) nanos *= 10;
  }
  long offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om)) return bad();
    offset = (oh * 3600L + om * 60L) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  // The fields are local to the written offset, so taking it off gives UTC: 07:06:07+02:00 is
  // 05:06:07. timegm itself ignores the process's zone.
  std::time_t tt = timegm(&tm) - offset;
  // The clock counts nanoseconds in 64 bits: about the years 1678 to 2261.
  using std::chrono::seconds;
  using std::chrono::system_clock;
  // Tested in whole seconds, before from_time_t could overflow; the spare second leaves room for
  // the fraction added afterwards.
  const auto limit = std::chrono::duration_cast<seconds>(system_clock::duration::max()).count() - 1;
  if (tt >= limit || tt <= -limit)
    return {{}, base::Error("cannot parse \"" + std::string(s) + "\" as a time: the date lies outside the years 1678 to 2261")};
  return {std::chrono::system_clock::from_time_t(tt) +
              std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos)),
          {}};
}

}  // namespace base::localzone
