// Readers of the served JSON records the recipes take apart (resource groups, networks, nodes,
// flavors, devices): a key that is missing or holds a value of another kind reads as empty, 0
// or false, as it would in a record that lacks it.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace models::served {

using OJson = nlohmann::ordered_json;

inline std::string text(const OJson& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

inline int64_t number(const OJson& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return 0;
  return it->is_number_unsigned() ? static_cast<int64_t>(it->get<uint64_t>()) : it->get<int64_t>();
}

inline bool flag(const OJson& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

// The list under the key; an empty one when there is none.
inline const OJson& list(const OJson& o, const char* key) {
  static const OJson kEmpty = OJson::array();
  auto it = o.find(key);
  return it != o.end() && it->is_array() ? *it : kEmpty;
}

// The object under the key; an empty one when there is none.
inline const OJson& object(const OJson& o, const char* key) {
  static const OJson kEmpty = OJson::object();
  auto it = o.find(key);
  return it != o.end() && it->is_object() ? *it : kEmpty;
}

}  // namespace models::served
