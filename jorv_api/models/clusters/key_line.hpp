// The one rule for a controller's public key before it becomes a line of the authorized-keys
// file, apart from the file handling so that the fuzz build can take it alone.
#pragma once

#include <cstddef>
#include <string_view>

namespace models {

// The longest key line taken: what the cluster row holds (an 8192-bit RSA key with a comment fits).
inline constexpr size_t kMaxPublicKeyLineBytes = 2048;

// Whether the text is one OpenSSH public-key line: a key type, the base64 key whose own type
// name matches it, and an optional comment; no options, no control characters (NUL, CR and line
// breaks included), at most kMaxPublicKeyLineBytes.
bool IsWellFormedPublicKeyLine(std::string_view key);

}  // namespace models
