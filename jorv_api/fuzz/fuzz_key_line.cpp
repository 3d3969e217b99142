// The key-line check that guards every write of authorized_keys: whatever it takes is one line of
// one known key type with no options, no control characters and no more than the row holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "models/clusters/key_line.hpp"

namespace {

bool startsWithKnownType(std::string_view key) {
  for (std::string_view t : {"ssh-rsa ", "ssh-dss ", "ssh-ed25519 ", "ecdsa-sha2-nistp256 ", "ecdsa-sha2-nistp384 ",
                             "ecdsa-sha2-nistp521 ", "sk-ssh-ed25519@openssh.com ",
                             "sk-ecdsa-sha2-nistp256@openssh.com "})
    if (key.substr(0, t.size()) == t) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view key(reinterpret_cast<const char*>(data), size);
  if (!models::IsWellFormedPublicKeyLine(key)) return 0;
  if (key.size() > models::kMaxPublicKeyLineBytes) std::abort();
  for (unsigned char c : key)
    if (c < 0x20 || c == 0x7F) std::abort();  // a line break, CR or NUL got through
  if (!startsWithKnownType(key)) std::abort();  // options before the type got through
  return 0;
}
