// Conversions between instants and the server's local wall-clock time that do not take the C
// library's process-wide time-zone lock: localtime_r and mktime serialise on it, and every date
// column of every row goes through one of them, so under load all query threads queued there.
#pragma once

#include <ctime>

namespace sql::localtime {

// Offset of local time from UTC, in seconds, at the instant `t`.
long OffsetAt(std::time_t t);

// The broken-down local time of `t` (year to second, weekday and day of the year, tm_gmtoff).
void ToLocal(std::time_t t, std::tm& out);

// The instant of a broken-down local time, as mktime with tm_isdst = -1 gives it.
std::time_t FromLocal(const std::tm& tm);

}  // namespace sql::localtime
