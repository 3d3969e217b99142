/*
 * Reads dotted version text into numbers in one pass and orders two versions part by part, ranking
 * text that does not parse lowest.
 */
#include "version/version.hpp"

#include <algorithm>

namespace version {

std::optional<std::vector<uint64_t>> Parse(std::string_view text) {
  if (!text.empty() && (text[0] == 'v' || text[0] == 'V')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::vector<uint64_t> parts;
  uint64_t cur = 0;
  bool digits = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      uint64_t d = static_cast<uint64_t>(c - '0');
      // Tested before multiplying, because unsigned arithmetic would wrap silently: with d = 5 the
      // largest cur let through is 1844674407370955161, which gives exactly UINT64_MAX.
      if (cur > (UINT64_MAX - d) / 10) return std::nullopt;
      cur = cur * 10 + d;
      digits = true;
    } else if (c == '.' && digits) {
      parts.push_back(cur);
      cur = 0;
      digits = false;
    } else {
      return std::nullopt;
    }
  }
  // Catches text that ends in a dot: after "1." digits is false again.
  if (!digits) return std::nullopt;
  parts.push_back(cur);
  return parts;
}

int Compare(std::string_view a, std::string_view b) {
  auto pa = Parse(a), pb = Parse(b);
  if (!pa || !pb) return (pa ? 1 : 0) - (pb ? 1 : 0);
  const size_t n = std::max(pa->size(), pb->size());
  for (size_t i = 0; i < n; ++i) {
    uint64_t x = i < pa->size() ? (*pa)[i] : 0, y = i < pb->size() ? (*pb)[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace version
