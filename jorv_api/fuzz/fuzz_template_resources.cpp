// The reading of a template's resources file, which comes from uploads and repositories: the
// parse stays within the nesting limit, and a record read once reads again as itself (the file
// the server writes back is always readable and unchanged by a second read).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "models/templates/resources_shape.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto in = models::resources::ParseText(text);
  if (in.is_discarded()) return 0;
  nlohmann::ordered_json rec;
  std::string why;
  if (!models::resources::Normalize(in, rec, why)) {
    if (why.empty()) std::abort();  // a refusal always says why
    return 0;
  }
  const std::string written = rec.dump(1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  auto back = models::resources::ParseText(written);
  nlohmann::ordered_json again;
  std::string why2;
  if (back.is_discarded() || !models::resources::Normalize(back, again, why2)) std::abort();
  if (again.dump() != nlohmann::ordered_json::parse(written).dump()) std::abort();
  return 0;
}
