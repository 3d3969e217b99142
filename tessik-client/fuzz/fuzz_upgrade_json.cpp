// The decoding of the upgrade server's answers on any text: the login answer, the message list
// and the package answer either decode or fail with a "json" error; none crashes, and a package
// that decodes keeps its three lists as lists.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "peer/server_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)peer::DecodeAccount(text);
  auto [j, err] = peer::ParseAnswer(text);
  if (err) {
    if (err.Text().rfind("json: ", 0) != 0) std::abort();
    return 0;
  }
  (void)peer::DecodeMessages(j);
  auto [p, perr] = peer::DecodePackage(j);
  if (!perr) {
    for (const char* key : {"actions", "elements", "plinths"})
      if (!p.raw[key].is_array()) std::abort();
    if (p.raw["plinths"].size() != p.plinths.size() || p.raw["actions"].size() != p.actions.size()) std::abort();
  }
  return 0;
}
