#include "sql/localtime.hpp"

#include <cstdint>

#include "base/localzone.hpp"

namespace sql::localtime {
namespace {

constexpr long kSlot = 900;  // time-zone changes fall on quarter hours of UTC

long long FloorDiv(long long a, long long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = FloorDiv(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

void CivilFromDays(long long z, long long& y, unsigned& m, unsigned& d) {
  z += 719468;
  const long long era = FloorDiv(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<long long>(yoe) + era * 400 + (m <= 2);
}

long ExactOffset(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm.tm_gmtoff;
}

struct Entry {
  long long slot = INT64_MIN;
  long offset = 0;
};

}  // namespace

long OffsetAt(std::time_t t) {
  // A zone set for the process is read directly (a lookup in its own table, no lock).
  if (auto z = base::localzone::Current()) return z->TypeAt(t).offset;
  // Per thread, so that no lock is shared; a slot whose offset changes inside it is never cached.
  thread_local Entry cache[256];
  const long long slot = FloorDiv(static_cast<long long>(t), kSlot);
  Entry& e = cache[static_cast<uint64_t>(slot) & 255];
  if (e.slot == slot) return e.offset;
  const long first = ExactOffset(static_cast<std::time_t>(slot * kSlot));
  const long last = ExactOffset(static_cast<std::time_t>(slot * kSlot + kSlot - 1));
  if (first != last) return ExactOffset(t);
  e.slot = slot;
  e.offset = first;
  return first;
}

void ToLocal(std::time_t t, std::tm& out) {
  const long off = OffsetAt(t);
  const long long local = static_cast<long long>(t) + off;
  const long long days = FloorDiv(local, 86400);
  const long long secs = local - days * 86400;
  long long y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  out = std::tm{};
  out.tm_year = static_cast<int>(y - 1900);
  out.tm_mon = static_cast<int>(m) - 1;
  out.tm_mday = static_cast<int>(d);
  out.tm_hour = static_cast<int>(secs / 3600);
  out.tm_min = static_cast<int>(secs / 60 % 60);
  out.tm_sec = static_cast<int>(secs % 60);
  out.tm_wday = static_cast<int>(FloorDiv(days + 4, 7) * -7 + days + 4);  // 1970-01-01 was a Thursday
  out.tm_yday = static_cast<int>(days - DaysFromCivil(y, 1, 1));
  out.tm_gmtoff = off;
  out.tm_isdst = -1;
}

std::time_t FromLocal(const std::tm& tm) {
  const bool plain = tm.tm_mon >= 0 && tm.tm_mon < 12 && tm.tm_mday >= 1 && tm.tm_mday <= 31 &&
                     tm.tm_hour >= 0 && tm.tm_hour < 24 && tm.tm_min >= 0 && tm.tm_min < 60 &&
                     tm.tm_sec >= 0 && tm.tm_sec < 60;
  if (plain) {
    const long long local = DaysFromCivil(tm.tm_year + 1900LL, static_cast<unsigned>(tm.tm_mon + 1),
                                          static_cast<unsigned>(tm.tm_mday)) * 86400 +
                            tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec;
    const auto t = static_cast<std::time_t>(local - OffsetAt(static_cast<std::time_t>(local)));
    // Away from any change of offset the answer is unique; near one (a gap or a repeated hour)
    // the C library decides, so that stored times read back exactly as before.
    if (OffsetAt(t - 86400) == OffsetAt(t + 86400) && t + OffsetAt(t) == local) return t;
  }
  std::tm copy = tm;
  copy.tm_isdst = -1;
  return std::mktime(&copy);
}

}  // namespace sql::localtime
