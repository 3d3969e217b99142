// Date, time, time zones and NTP servers: of the server's host (its clock, the time-sync file,
// the zone folder, the ntpd service and the process's own zone) and of each cluster through
// its controller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "base/error.hpp"

namespace models {

struct VMTime {
  uint32_t Month = 0, Day = 0, Year = 0, Hour = 0, Minute = 0, Second = 0;
  std::string Timezone;
  int64_t Offset = 0;
  template <class V>
  void Fields(V& v) {
    v("Month", Month, {.json = "month"});
    v("Day", Day, {.json = "day"});
    v("Year", Year, {.json = "year"});
    v("Hour", Hour, {.json = "hour"});
    v("Minute", Minute, {.json = "minute"});
    v("Second", Second, {.json = "second"});
    v("Timezone", Timezone, {.json = "timezone"});
    v("Offset", Offset, {.json = "offset"});
  }
};

struct TimeZone {
  std::string TimeZone;
  template <class V>
  void Fields(V& v) {
    v("TimeZone", TimeZone, {.json = "timezone"});
  }
};

// The servers of the time-sync file's active NTP line: the first line that begins with "NTP="
// (not "FallbackNTP=", not a comment); nullopt when there is none.
std::optional<std::vector<std::string>> ReadNTPLine(const std::string& text);
// The file's text with its NTP line set to the names: the active NTP line is replaced, else a
// commented-out one ("#NTP=", "# NTP="), else the line is added after the last piece.
std::string WriteNTPLine(const std::string& text, const std::vector<std::string>& names);
// A host name (labels of letters, digits and hyphens joined by dots) or an IPv4 or IPv6 address.
bool ValidNTPServer(const std::string& name);
// A zone name that may be passed on: letters, digits and "/_+-." only, no "..", no leading "/".
bool ValidZoneName(const std::string& name);
// The date and time of an instant in the process's zone.
VMTime TimeAt(std::time_t t);

class dntCtrl {
 public:
  explicit dntCtrl(app::Context& ctx) : ctx_(ctx) {}
  std::string GetRequestID() const { return ctx_.GetRequestID(); }
  std::string GetLoggedInUser() const { return ctx_.GetLoggedInUser(); }

  base::Result<VMTime> GetDateAndTime();
  base::Result<std::optional<std::vector<std::string>>> GetTimeZones();
  base::Result<base::Empty> SetTimeZones(const std::string& zone);
  base::Result<std::optional<std::vector<std::string>>> GetNTPServers();
  base::Result<base::Empty> UpdateNTPServers(const std::vector<std::string>& names);
  base::Result<base::Empty> EnableNTPDService();
  base::Result<base::Empty> DisableNTPDService();

  base::Result<VMTime> GetClusterDateAndTime(uint32_t clusterID);
  base::Result<std::vector<std::string>> GetClusterDateAndTimeTimezones(uint32_t clusterID);
  base::Result<std::vector<std::string>> GetClusterDateAndTimeNtpServers(uint32_t clusterID);
  base::Result<base::Empty> UpdateClusterDateAndTimeNtpServers(uint32_t clusterID,
                                                               const std::optional<std::vector<std::string>>& names);
  base::Result<base::Empty> UpdateClusterDateAndTimeTimezone(uint32_t clusterID, const std::string& zone);

 private:
  app::Context& ctx_;
};

inline dntCtrl NewDnTCtrl(app::Context& ctx) { return dntCtrl(ctx); }

// Appends the zone names below dir + path to the list (depth first, byte order, names that
// begin with a lower-case letter skipped, links listed as files).
void readFile(const std::string& dir, const std::string& path, std::vector<std::string>& out);

}  // namespace models
