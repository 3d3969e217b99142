// One mutual-exclusion lock (or other per-key state) per key, made on first use.
//
// Lock maps are reached from background jobs that may still run while the process exits, so an
// instance must never be destroyed: make it with `static auto& m = *new base::KeyedMutex<K>;`
// (or hold it in another object that is never destroyed). The entries are never removed either,
// so a reference handed out stays valid for the life of the process.
#pragma once

#include <map>
#include <memory>
#include <mutex>

namespace base {

template <typename Key, typename T>
class PerKey {
 public:
  PerKey() = default;
  PerKey(const PerKey&) = delete;
  PerKey& operator=(const PerKey&) = delete;

  // The entry of `key`, default-constructed on first use.
  T& operator[](const Key& key) {
    std::lock_guard<std::mutex> g(mu_);
    auto& slot = entries_[key];
    if (!slot) slot = std::make_unique<T>();
    return *slot;
  }

 private:
  std::mutex mu_;
  std::map<Key, std::unique_ptr<T>> entries_;
};

template <typename Key>
using KeyedMutex = PerKey<Key, std::mutex>;

}  // namespace base
