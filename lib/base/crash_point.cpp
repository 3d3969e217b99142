#include "base/crash_point.hpp"

#ifdef JORV_CRASH_POINTS

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace base {

namespace {

struct Armed {
  std::string name;
  long pass = 1;
};

std::atomic<long> seen{0};

const Armed& armed() {
  // The environment is read once, at the first CrashPoint call; later changes have no effect.
  static const Armed a = [] {
    Armed r;
    const char* env = std::getenv("JORV_CRASH_POINT");
    if (env == nullptr) return r;
    std::string v = env;
    auto at = v.rfind('@');
    if (at != std::string::npos) {
      char* end = nullptr;
      long n = std::strtol(v.c_str() + at + 1, &end, 10);
      // Unless a positive number follows the last '@', the whole text stays the name: "p@0" does
      // not arm the point "p".
      if (end != nullptr && *end == '\0' && n > 0) {
        r.pass = n;
        v.resize(at);
      }
    }
    r.name = v;
    return r;
  }();
  return a;
}

}  // namespace

void CrashPoint(std::string_view name) {
  const Armed& a = armed();
  if (a.name.empty() || name != a.name) return;
  // Only passes of the armed point are counted. The atomic increment gives each pass its own
  // number, so exactly one thread reaches the chosen one.
  if (seen.fetch_add(1) + 1 != a.pass) return;
  // A line on stderr lets the test tell the planned death from a real crash.
  static const char msg[] = "crash point reached\n";
  (void)!::write(2, msg, sizeof msg - 1);
  ::raise(SIGKILL);
}

bool CrashPointsArmed() { return true; }

}  // namespace base

#else

namespace base {
void CrashPoint(std::string_view) {}
bool CrashPointsArmed() { return false; }
}  // namespace base

#endif
