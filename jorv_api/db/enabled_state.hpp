// The on/off state of the records a user turns on and off (roles, recipe template repositories),
// spelt "enabled" and "disabled" in their rows and in the API. Any other text reads as Other.
#pragma once

#include <string>
#include <string_view>

namespace db {

enum class EnabledState { Enabled, Disabled, Other };

inline EnabledState ParseEnabledState(std::string_view text) {
  if (text == "enabled") return EnabledState::Enabled;
  if (text == "disabled") return EnabledState::Disabled;
  return EnabledState::Other;
}

// The text of a state; empty for Other.
inline std::string EnabledStateText(EnabledState s) {
  switch (s) {
    case EnabledState::Enabled: return "enabled";
    case EnabledState::Disabled: return "disabled";
    case EnabledState::Other: break;
  }
  return "";
}

}  // namespace db
