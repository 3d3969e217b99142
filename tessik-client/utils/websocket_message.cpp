#include "utils/websocket_message.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace utils {

namespace {
const auto kStart = std::chrono::steady_clock::now();
}

std::string TimeText() {
  using namespace std::chrono;
  auto now = system_clock::now();
  auto secs = time_point_cast<seconds>(now);
  if (secs > now) secs -= seconds(1);
  long long nanos = duration_cast<nanoseconds>(now - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  if (nanos) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", nanos);
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  long off = tm.tm_gmtoff;
  long a = off < 0 ? -off : off;
  char z[64];
  std::snprintf(z, sizeof z, " %c%02ld%02ld %s", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60,
                tm.tm_zone ? tm.tm_zone : "");
  out += z;
  double mono = duration<double>(steady_clock::now() - kStart).count();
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
  try {
    return j.dump();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace utils
