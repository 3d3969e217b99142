// Names of templates: path components, date-time suffixes and the copy suffixes of clones.
#include "models/templates/templates.hpp"

#include <algorithm>

#include "base/localzone.hpp"

namespace models {

bool HasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    // A plain char may be signed: 0xc3, a UTF-8 lead byte, would then be negative and count as a
    // control character.
    return b < 0x20 || b == 0x7f;
  });
}

bool IsPathComponent(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != ".." &&
         !HasControlCharacter(name);
}

// Gives local time without padding; tm_mon counts from 0, hence the + 1.
std::string DateTimeSuffix(std::time_t t) {
  std::tm tm{};
  base::localzone::ToLocal(t, tm);
  return std::to_string(tm.tm_year + 1900) + "_" + std::to_string(tm.tm_mon + 1) + "_" +
         std::to_string(tm.tm_mday) + "-" + std::to_string(tm.tm_hour) + "_" + std::to_string(tm.tm_min) + "_" +
         std::to_string(tm.tm_sec);
}

const std::vector<std::string>& CopySuffixes() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> v{" (copy)", " (2nd copy)", " (3rd copy)"};
    for (int n = 4; n <= 1000; ++n) v.push_back(" (" + std::to_string(n) + "th copy)");
    return v;
  }();
  return all;
}

std::string CloneBaseName(const std::string& name) {
  if (!name.ends_with("copy)")) return name;
  for (const auto& s : CopySuffixes()) {
    // One suffix is cut, not all: "Web (copy) (copy)" gives "Web (copy)".
    if (name.size() >= s.size() && name.ends_with(s)) return name.substr(0, name.size() - s.size());
  }
  return name;
}

// The search restarts at " (copy)" whatever suffix the name had, so "Web (5th copy)" can become
// "Web (copy)".
std::string ProposeCloneName(const std::string& name, const std::function<bool(const std::string&)>& taken) {
  std::string base = CloneBaseName(name);
  for (const auto& s : CopySuffixes()) {
    if (!taken(base + s)) return base + s;
  }
  // With all 1000 suffixes taken the bare base name comes back without asking taken, so it can be
  // a name in use.
  return base;
}

}  // namespace models
