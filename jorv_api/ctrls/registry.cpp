// The handler registry: filled by the handler files' registrars before main runs.
#include "ctrls/registry.hpp"

#include <algorithm>
#include <map>
#include <mutex>

namespace ctrls {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, web::Handler, std::less<>> handlers;
};

Registry& registry() {
  static Registry r;  // made on first use, so registrars of any file may run first
  return r;
}

}  // namespace

void RegisterHandler(std::string_view name, web::Handler h) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.handlers[std::string(name)] = std::move(h);
}

const web::Handler* FindHandler(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.handlers.find(name);
  return it == r.handlers.end() ? nullptr : &it->second;
}

web::Handler HandlerOrUnavailable(std::string_view name) {
  if (const web::Handler* h = FindHandler(name)) return *h;
  std::vector<std::string> errors{std::string(name) + " is not available"};
  return [errors](web::Response& w, web::Request&) { web::WriteJSONFailure(w, 501, errors); };
}

std::vector<std::string> RegisteredHandlers() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  std::vector<std::string> out;
  for (const auto& [k, v] : r.handlers) out.push_back(k);
  return out;
}

}  // namespace ctrls
