#include "models/clusters/key_line.hpp"

#include <array>
#include <cstdint>

#include "base/base64.hpp"

namespace models {

bool IsWellFormedPublicKeyLine(std::string_view key) {
  if (key.size() > kMaxPublicKeyLineBytes) return false;
  static constexpr std::array<std::string_view, 8> kTypes = {
      "ssh-rsa", "ssh-dss", "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
      "ecdsa-sha2-nistp521", "sk-ssh-ed25519@openssh.com", "sk-ecdsa-sha2-nistp256@openssh.com"};
  for (unsigned char c : key) {
    if (c < 0x20 || c == 0x7F) return false;  // line breaks, tabs and other control characters
  }
  auto sp = key.find(' ');
  if (sp == std::string_view::npos) return false;
  std::string_view type = key.substr(0, sp);
  std::string_view rest = key.substr(sp + 1);
  auto sp2 = rest.find(' ');
  std::string_view blob = rest.substr(0, sp2);
  bool known = false;
  for (auto t : kTypes) known = known || t == type;
  if (!known) return false;  // also refuses a line that starts with options
  if (blob.empty()) return false;
  auto raw = base::Base64Decode(blob);  // standard alphabet with padding
  if (!raw) return false;
  // The key is a run of length-prefixed fields that fills the blob exactly, the first being
  // the key's type name.
  std::string_view body = *raw;
  size_t fields = 0;
  while (!body.empty()) {
    if (body.size() < 4) return false;
    uint32_t n = (static_cast<uint32_t>(static_cast<uint8_t>(body[0])) << 24) |
                 (static_cast<uint32_t>(static_cast<uint8_t>(body[1])) << 16) |
                 (static_cast<uint32_t>(static_cast<uint8_t>(body[2])) << 8) | static_cast<uint8_t>(body[3]);
    if (n > body.size() - 4) return false;
    if (fields == 0 && body.substr(4, n) != type) return false;
    body.remove_prefix(4 + n);
    ++fields;
  }
  return fields >= 2;
}

}  // namespace models
