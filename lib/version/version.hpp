// Version numbers of the form "1.10.0" (an optional leading "v"): numeric parts compared in
// turn, so 1.10.0 is greater than 1.9.2; missing parts count as 0, so 1.2 equals 1.2.0.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace version {

// The numeric parts, or nullopt when the text is no such version ("", "1..2", "2.x", "1.2-rc1").
std::optional<std::vector<uint64_t>> Parse(std::string_view text);

// <0, 0 or >0 as a is older than, the same as or newer than b. A version that does not parse
// is older than every one that does; two that do not parse are equal.
int Compare(std::string_view a, std::string_view b);

}  // namespace version
