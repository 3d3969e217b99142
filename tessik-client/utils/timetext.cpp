/*
 * Splits an instant into local time and nanoseconds, and formats the fraction and the zone offset
 * as text.
 */
#include "utils/timetext.hpp"

#include <cstdio>


namespace utils {

LocalStamp ToLocalStamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  // Rounds down before 1970 too, so nanos is never negative.
  if (secs > t) secs -= seconds(1);
  LocalStamp s;
  s.nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  localtime_r(&tt, &s.tm);
  return s;
}

std::string FractionText(long long nanos) {
  // Without this, zero would be stripped down to a lone ".".
  if (nanos == 0) return "";
  char f[16];
  std::snprintf(f, sizeof f, ".%09lld", nanos);
  std::string s = f;
  while (s.back() == '0') s.pop_back();
  return s;
}

// For 19800 seconds the text is "+05:30" with the colon and "+0530" without.
std::string OffsetText(long off, bool with_colon) {
  long a = off < 0 ? -off : off;
  char o[16];
  std::snprintf(o, sizeof o, with_colon ? "%c%02ld:%02ld" : "%c%02ld%02ld", off < 0 ? '-' : '+', a / 3600,
                (a % 3600) / 60);
  return o;
}

}  // namespace utils
