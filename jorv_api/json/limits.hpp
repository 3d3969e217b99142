// The JSON the server reads from others (request bodies, controller answers) has a nesting
// limit: a text of a few megabytes of "[[[[..." would otherwise become millions of nested values
// and take gigabytes before the parser is done.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace json {

// The deepest nesting of arrays and objects that is read; real answers stay below ten.
inline constexpr size_t kMaxDepth = 64;

// Whether no array or object of the text lies deeper than maxDepth (brackets inside strings do
// not count). A text that is no JSON may pass; the parser refuses it then.
bool DepthWithin(std::string_view text, size_t maxDepth = kMaxDepth);

// The text parsed, or a discarded value when it is no JSON or nests deeper than kMaxDepth.
nlohmann::json Parse(std::string_view text);
nlohmann::ordered_json ParseOrdered(std::string_view text);

}  // namespace json
