/*
 * Turns a date-time text into a time point: the fixed front is checked by position, then the
 * optional fraction and the zone are read, and the result is computed in UTC.
 */
#include "db/json.hpp"

#include <cstdio>
#include <ctime>


namespace db {

base::Result<sql::Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return base::Result<sql::Time>{{}, base::Error("cannot parse \"" + std::string(s) + "\" as RFC 3339")}; };
  // Reads exactly len digits and fails at the end of the text, so signs and blanks are refused.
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
  // The length test comes first and makes the fixed positions readable; 20 is the shortest form,
  // as in "2024-05-01T10:00:00Z".
  if (s.size() < 20 || !num(0, 4, Y) || s[4] != '-' || !num(5, 2, M) || s[7] != '-' || !num(8, 2, D) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, m) ||
      s[16] != ':' || !num(17, 2, sec))
    return bad();
  // Second 60 admits a leap second, which timegm carries into the next minute.
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return bad();
  size_t i = 19;
  long long nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are skipped, not refused. Shorter fractions are scaled up below:
      // ".5" becomes 500000000.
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
    // Subtracted later: 12:00 at "+02:00" has offset 7200 and becomes 10:00 UTC.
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
  std::time_t tt = timegm(&tm) - offset;
  // The clock counts nanoseconds in 64 bits: about the years 1678 to 2261.
  using std::chrono::seconds;
  using std::chrono::system_clock;
  // The second taken off leaves room for adding the fraction without overflow.
  const auto limit = std::chrono::duration_cast<seconds>(system_clock::duration::max()).count() - 1;
  if (tt >= limit || tt <= -limit)
    return {{}, base::Error("cannot parse \"" + std::string(s) + "\" as a time: the date lies outside the years 1678 to 2261")};
  return {std::chrono::system_clock::from_time_t(tt) +
              std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(nanos)),
          {}};
}

}  // namespace db
