// The configuration reader on any text: it either fills the record or names what is wrong,
// and never crashes; a text it accepts is accepted again the same way.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "configuration/configuration.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  configuration::Configuration c;
  base::Error e = configuration::Parse(text, c);
  if (e) {
    if (e.Text().empty()) std::abort();  // a refusal always says why
    return 0;
  }
  configuration::Configuration again;
  if (configuration::Parse(text, again) || again.DefaultPort != c.DefaultPort ||
      again.AllowedHosts != c.AllowedHosts || again.MaxPackageSize != c.MaxPackageSize)
    std::abort();
  if (c.WebSocketMaxConnections <= 0 || c.WebSocketMaxPerAddress <= 0 || c.WebSocketMaxPendingBytes <= 0 ||
      c.MaxPackageSize <= 0)
    std::abort();  // the caps are positive
  return 0;
}
