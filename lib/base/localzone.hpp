// The process's local time zone: one zone object, swapped whole, that every local time of the
// process reads (log lines, served dates, stored times). Until a zone is set the host's zone
// (the C library's) is in force. No TZ variable and no tzset: a swap is one atomic store, so a
// thread that reads the time at that moment sees the old zone or the new one, never a mix.
#pragma once

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace base::localzone {

// A zone read from a zone-information file (or UTC).
class Zone {
 public:
  struct Type {
    long offset = 0;  // seconds east of UTC
    bool dst = false;
    std::string abbrev;
    const char* kept = "";  // abbrev in storage that outlives every zone (for tm_zone)
  };
  // A rule for instants past the last listed transition (the file's footer).
  struct Rule {
    Type std, dst;
    bool hasDST = false;
    // Start and end of daylight time: month 1..12, week 1..5 (5: last), weekday 0..6 (Sunday
    // 0), or a day of the year (julian: 1..365 without leap days; else 0..365), and the local
    // time of the change in seconds.
    struct When {
      int kind = 0;  // 0: Mm.w.d, 1: Jn, 2: n
      int month = 0, week = 0, wday = 0, day = 0;
      long secs = 7200;
    } start, end;
  };

  std::string name;
  std::vector<long long> transitions;  // instants, ascending
  std::vector<unsigned char> index;    // type of each transition
  std::vector<Type> types;
  Rule footer;
  bool hasFooter = false;

  Type TypeAt(std::time_t t) const;
};

// The zone of a file's content (TZif, versions 1 to 4); the error names what is wrong.
base::Result<std::shared_ptr<const Zone>> Parse(const std::string& name, const std::string& data);
// A POSIX TZ rule text ("IST-5:30", "NST3:30NDT,M3.2.0,M11.1.0"); false when it is none.
bool ParseRule(const std::string& text, Zone::Rule& out);
// UTC.
std::shared_ptr<const Zone> UTC();
// Looks the name up in the zone folder: "" and "UTC" give UTC; a name with "..", a leading
// "/" or "\", or a character outside letters, digits and "/_+-." is refused without touching
// the file system.
base::Result<std::shared_ptr<const Zone>> Load(const std::string& name,
                                               const std::string& dir = "/usr/share/zoneinfo");

// The zone set for the process, or nullptr while the host's zone is in force.
std::shared_ptr<const Zone> Current();
void SetCurrent(std::shared_ptr<const Zone> zone);
// Grows at every SetCurrent: a cache of local times checks it.
unsigned long Generation();
// The offset east of UTC at `t` of the zone set for the process; false (and `offset` left as it
// is) while the host's zone is in force. Reads this thread's copy of the zone, taken again after
// a swap, so that no lock or shared counter is touched.
bool SetZoneOffsetAt(std::time_t t, long& offset);

// The local time of `t` in the process's zone (tm_gmtoff and tm_zone set as localtime_r does;
// tm_zone points into storage that lives as long as the process).
void ToLocal(std::time_t t, std::tm& out);
// Offset east of UTC in seconds and the abbreviation, at `t`, in the process's zone.
long OffsetAt(std::time_t t);
std::string AbbrevAt(std::time_t t);

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
long long DaysFromCivil(long long y, unsigned m, unsigned d);
// The broken-down time of `t` shifted by `offset` seconds east of UTC: year to second, weekday,
// day of the year and tm_gmtoff; tm_isdst -1 and no tm_zone.
void BrokenDown(std::time_t t, long offset, std::tm& out);

// The instant as RFC 3339 local time of the process's zone: "2026-03-01T10:00:00.25+01:00",
// the fraction without trailing zeros (none for whole seconds), "Z" for a zero offset.
std::string FormatRFC3339(std::chrono::system_clock::time_point t);
// Reads an RFC 3339 time ("2026-03-04T07:06:07.25+02:00"; "T", "t" or a space between date and
// time, "Z" or "z" for UTC). Fields out of their range, a missing zone and dates the nanosecond
// clock cannot hold (before about 1678 or after 2261) are refused.
base::Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s);

}  // namespace base::localzone
