// Pieces of the local-time texts the service writes (RFC 3339 in JSON, the WebSocket's stamp).
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace utils {

// An instant as local broken-down time and the nanoseconds past its second.
struct LocalStamp {
  std::tm tm{};
  long long nanos = 0;
};
LocalStamp ToLocalStamp(std::chrono::system_clock::time_point t);

// ".25" for 250 ms: the fraction of a second without trailing zeros; "" for none.
std::string FractionText(long long nanos);

// The zone offset as "+02:00" (with_colon) or "+0200".
std::string OffsetText(long seconds_east, bool with_colon);

}  // namespace utils
