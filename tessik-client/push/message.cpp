/*
 * Builds the JSON text that Hub::Push sends to its sockets. CreateWebsocketMessage nests the data
 * beside its channel and stamps it with TimeText, which joins the local time, its fraction, the
 * zone and the seconds on a steady clock since start.
 */
#include "push/message.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace push {

namespace {

// Set during static initialization; the steady clock keeps the m= value from jumping when the
// system time is changed.
const auto kStart = std::chrono::steady_clock::now();

// An instant as local broken-down time and the nanoseconds past its second.
struct LocalStamp {
  std::tm tm{};
  long long nanos = 0;
};

LocalStamp ToLocalStamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  // The cast rounds toward zero, so an instant before 1970 lands too late: -0.25 s gives 0, is
  // moved to -1, and leaves 750000000 ns.
  if (secs > t) secs -= seconds(1);
  LocalStamp s;
  s.nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  localtime_r(&tt, &s.tm);
  return s;
}

// ".25" for 250 ms: the fraction of a second without trailing zeros; "" for none.
std::string FractionText(long long nanos) {
  if (nanos == 0) return "";
  char f[16];
  std::snprintf(f, sizeof f, ".%09lld", nanos);
  std::string s = f;
  while (s.back() == '0') s.pop_back();
  return s;
}

// The zone offset as "+0200".
std::string OffsetText(long off) {
  // Dividing the absolute value keeps the minutes positive: -12600 gives 3 and 30, hence "-0330".
  long a = off < 0 ? -off : off;
  char o[32];
  std::snprintf(o, sizeof o, "%c%02ld%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  return o;
}

}  // namespace

std::string TimeText() {
  LocalStamp l = ToLocalStamp(std::chrono::system_clock::now());
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &l.tm);
  std::string out = buf;
  out += FractionText(l.nanos);
  out += " " + OffsetText(l.tm.tm_gmtoff) + " " + (l.tm.tm_zone ? l.tm.tm_zone : "");
  double mono = std::chrono::duration<double>(std::chrono::steady_clock::now() - kStart).count();
  char m[48];
  std::snprintf(m, sizeof m, " m=+%.9f", mono);
  out += m;
  return out;
}

std::optional<std::string> CreateWebsocketMessage(const std::string& channel, const nlohmann::ordered_json& data) {
  nlohmann::ordered_json j;
  j["data"]["channel"] = channel;
  j["data"]["message"]["data"] = data;
  j["data"]["message"]["string"] = TimeText();
  // dump throws on text that is not valid UTF-8; the empty result makes Hub::Push skip that
  // version's sockets this time.
  try {
    return j.dump();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace push
