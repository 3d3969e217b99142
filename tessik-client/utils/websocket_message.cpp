/*
 * Wraps data and a channel name in the pushed JSON object, stamped by TimeText with the local time
 * from the timetext helpers.
 */
#include "utils/websocket_message.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "utils/timetext.hpp"

namespace utils {

namespace {
// Taken at static initialization, as the zero point of the m= seconds.
const auto kStart = std::chrono::steady_clock::now();
}

std::string TimeText() {
  LocalStamp l = ToLocalStamp(std::chrono::system_clock::now());
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &l.tm);
  std::string out = buf;
  out += FractionText(l.nanos);
  // tm_gmtoff is in seconds east of UTC, and a null zone name becomes an empty text.
  out += " " + OffsetText(l.tm.tm_gmtoff, false) + " " + (l.tm.tm_zone ? l.tm.tm_zone : "");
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
  // Text that is not valid UTF-8 makes dump throw; callers get an empty optional instead.
  try {
    return j.dump();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace utils
