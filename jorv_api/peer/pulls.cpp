/*
 * Keeps one table of function pointers by name for the whole process, guarded by its own mutex.
 * Registering, finding and listing each take that lock themselves, so code holding it must not
 * call them.
 */
#include "peer/pulls.hpp"

#include <map>
#include <mutex>

namespace peer {

namespace {
struct Registry {
  std::mutex mu;
  std::map<std::string, PullFunc, std::less<>> pulls;
};
Registry& registry() {
  static Registry r;
  return r;
}
}  // namespace

void RegisterPull(std::string_view name, PullFunc f) {
  auto& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  r.pulls[std::string(name)] = f;
}

PullFunc FindPull(std::string_view name) {
  auto& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  auto it = r.pulls.find(name);
  return it == r.pulls.end() ? nullptr : it->second;
}

bool RunPull(std::string_view name, app::Context& ctx, const db::Cluster& cluster) {
  PullFunc f = FindPull(name);
  if (!f) return false;
  // The lock is already released here, so a pull may itself register or look up others.
  f(ctx, cluster);
  return true;
}

std::vector<std::string> RegisteredPulls() {
  auto& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  std::vector<std::string> out;
  for (const auto& [name, f] : r.pulls) out.push_back(name);
  return out;
}

}  // namespace peer
