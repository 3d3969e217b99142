#include "sql/localtime.hpp"

#include <climits>
#include <cstdint>

#include "base/localzone.hpp"

namespace sql::localtime {
namespace {

constexpr long kSlot = 900;  // time-zone changes fall on quarter hours of UTC

long long FloorDiv(long long a, long long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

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
  if (long offset; base::localzone::SetZoneOffsetAt(t, offset)) return offset;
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

void ToLocal(std::time_t t, std::tm& out) { base::localzone::BrokenDown(t, OffsetAt(t), out); }

namespace {

// The offset holds through the quarter hour of UTC that starts at `start`.
bool Steady(long long start, long offset) {
  return OffsetAt(static_cast<std::time_t>(start)) == offset &&
         OffsetAt(static_cast<std::time_t>(start + kSlot - 1)) == offset;
}

// The last quarter hour of local time converted on this thread, when every local time in it
// converts with one offset (see FromLocal); rows read one after the other mostly fall in the
// same one.
struct LocalSlot {
  int year = INT32_MIN, mon = 0, mday = 0, hour = 0, quarter = 0;
  long long start = 0;  // the slot's first second as local seconds since 1970
  long offset = 0;
  unsigned long generation = 0;  // of the process's zone when it was worked out
};

}  // namespace

std::time_t FromLocal(const std::tm& tm) {
  const bool plain = tm.tm_mon >= 0 && tm.tm_mon < 12 && tm.tm_mday >= 1 && tm.tm_mday <= 31 &&
                     tm.tm_hour >= 0 && tm.tm_hour < 24 && tm.tm_min >= 0 && tm.tm_min < 60 &&
                     tm.tm_sec >= 0 && tm.tm_sec < 60;
  if (plain) {
    thread_local LocalSlot memo;
    const unsigned long generation = base::localzone::Generation();
    const int quarter = tm.tm_min / 15;
    const long long within = (tm.tm_min % 15) * 60LL + tm.tm_sec;
    if (memo.year == tm.tm_year && memo.mon == tm.tm_mon && memo.mday == tm.tm_mday && memo.hour == tm.tm_hour &&
        memo.quarter == quarter && memo.generation == generation)
      return static_cast<std::time_t>(memo.start + within - memo.offset);
    const long long local = base::localzone::DaysFromCivil(tm.tm_year + 1900LL, static_cast<unsigned>(tm.tm_mon + 1),
                                          static_cast<unsigned>(tm.tm_mday)) * 86400 +
                            tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec;
    const long offset = OffsetAt(static_cast<std::time_t>(local));
    const auto t = static_cast<std::time_t>(local - offset);
    // Away from any change of offset the answer is unique; near one (a gap or a repeated hour)
    // the C library decides, so that stored times read back exactly as before.
    if (OffsetAt(t - 86400) == OffsetAt(t + 86400) && t + OffsetAt(t) == local) {
      // The whole quarter hour converts the same way when every offset looked at above holds
      // through its own quarter hour: the one of the local time read as UTC, the one the answer
      // falls in (a whole one, for an offset of whole quarter hours) and those a day either side.
      const long long start = local - within;
      const long long first = start - offset;
      const long before = OffsetAt(static_cast<std::time_t>(first - 86400));
      if (offset % kSlot == 0 && Steady(start, offset) && Steady(first, offset) && Steady(first - 86400, before) &&
          Steady(first + 86400, before))
        memo = {tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, quarter, start, offset, generation};
      return t;
    }
  }
  std::tm copy = tm;
  copy.tm_isdst = -1;
  return std::mktime(&copy);
}

}  // namespace sql::localtime
