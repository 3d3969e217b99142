// The reading of controller answers under the nesting limit: the depth scan agrees with the
// parser (a text it lets through nests no deeper than the limit; one it refuses nests deeper),
// and the decoding of error bodies never fails otherwise than by answering "no error body".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors/errors.hpp"
#include "json/limits.hpp"

namespace {

// The nesting depth of a parsed value, without recursion (the value may be deep).
size_t depthOf(const nlohmann::json& root) {
  size_t deepest = 0;
  std::vector<std::pair<const nlohmann::json*, size_t>> todo{{&root, 0}};
  while (!todo.empty()) {
    auto [v, d] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, d + 1);
    for (const auto& child : *v) todo.emplace_back(&child, d + 1);
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool within = json::DepthWithin(text);
  auto limited = json::Parse(text);
  if (!within && !limited.is_discarded()) std::abort();
  if (within) {
    auto plain = nlohmann::json::parse(text, nullptr, false);
    if (plain.is_discarded() != limited.is_discarded()) std::abort();
    if (!plain.is_discarded() && depthOf(plain) > json::kMaxDepth) std::abort();
  } else if (text.find('\0') == std::string_view::npos) {
    // The parser takes a NUL byte for the end of the text, where the depth scan reads on: a
    // text refused for what follows a NUL is refused on the safe side, so only texts without
    // one must agree.
    auto plain = nlohmann::json::parse(text, nullptr, false);
    if (!plain.is_discarded() && depthOf(plain) <= json::kMaxDepth) std::abort();
  }
  (void)errors::ErrorJson::FromJson(text);
  return 0;
}
