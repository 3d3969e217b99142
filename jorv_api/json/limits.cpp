/*
 * Measures bracket depth in one pass over the text before the nlohmann parser sees it, so a text
 * that nests too deep costs no parsing.
 */
#include "json/limits.hpp"

namespace json {

bool DepthWithin(std::string_view text, size_t maxDepth) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;  // the escaped character, a quote included
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > maxDepth) return false;
        break;
      case ']':
      case '}':
        // A stray closing bracket must not wrap the unsigned count below zero.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

nlohmann::json Parse(std::string_view text) {
  if (!DepthWithin(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
  // The false turns off exceptions: a syntax error yields a discarded value, as excess depth does.
  return nlohmann::json::parse(text, nullptr, false);
}

nlohmann::ordered_json ParseOrdered(std::string_view text) {
  if (!DepthWithin(text)) return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
  return nlohmann::ordered_json::parse(text, nullptr, false);
}

}  // namespace json
