// The streamed reading of a repository's template list agrees with a reading of the whole
// document: the same texts are refused, and an accepted list has the same entries with the
// same keys, within the bound on entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "models/templates/recipe_list.hpp"

namespace {

constexpr size_t kMax = 64;

std::string text(const nlohmann::json& e, const char* key) {
  auto it = e.find(key);
  return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto got = models::ParseRecipeList(in, kMax);
  if (got.err && got.err.Text().find("more than") != std::string::npos) return 0;
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  bool listed = !doc.is_discarded() && doc.is_object() && doc.contains("recipes") && doc["recipes"].is_array();
  if (listed != !got.err) std::abort();
  if (!listed) return 0;
  const auto& all = doc["recipes"];
  if (all.size() > kMax) std::abort();
  size_t objects = 0;
  for (const auto& e : all) {
    if (!e.is_object()) continue;
    if (objects >= got.value.entries.size()) std::abort();
    const auto& mine = got.value.entries[objects++];
    auto hide = e.find("hide");
    bool hidden = hide != e.end() && hide->is_boolean() && hide->get<bool>();
    if (mine.name != text(e, "name") || mine.prefix != text(e, "recipe_prefix") || mine.version != text(e, "version") ||
        mine.description != text(e, "description") || mine.category != text(e, "category") || mine.hide != hidden) {
      std::abort();
    }
  }
  if (objects != got.value.entries.size() || objects + got.value.ignored != all.size()) std::abort();
  return 0;
}
