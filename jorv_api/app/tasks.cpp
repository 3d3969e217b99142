/*
 * Keeps a process-wide map from task name to function pointer. Registration fills it; a run looks
 * the name up under the mutex and calls the function after releasing it.
 */
#include "app/tasks.hpp"

#include <map>
#include <mutex>
#include <string>

namespace app {

namespace {

struct TaskRegistry {
  std::mutex mu;
  std::map<std::string, SchedulerTask, std::less<>> tasks;
};
TaskRegistry& tasks() {
  static auto& r = *new TaskRegistry;  // never destroyed: jobs may run tasks while the process exits
  return r;
}

}  // namespace

void RegisterSchedulerTask(std::string_view name, SchedulerTask f) {
  auto& r = tasks();
  std::lock_guard<std::mutex> g(r.mu);
  // Registering a name again replaces its function.
  r.tasks[std::string(name)] = f;
}

bool RunSchedulerTask(std::string_view name, app::Context& ctx) {
  SchedulerTask f = nullptr;
  {
    auto& r = tasks();
    std::lock_guard<std::mutex> g(r.mu);
    auto it = r.tasks.find(name);
    if (it != r.tasks.end()) f = it->second;
  }
  if (!f) {
    ctx.Log().Debug(name, " is not available: skipped");
    return false;
  }
  // The lock is gone by now, so a long task holds up no other, and a task may itself use the
  // registry.
  f(ctx);
  return true;
}

std::vector<std::string> RegisteredSchedulerTasks() {
  auto& r = tasks();
  std::lock_guard<std::mutex> g(r.mu);
  std::vector<std::string> out;
  for (const auto& [name, f] : r.tasks) out.push_back(name);
  return out;
}

}  // namespace app
