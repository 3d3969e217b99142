// Base64 both ways: the standard alphabet with padding (RFC 4648 section 4) and base64url
// without padding (section 5), as JWS compact serialisation uses it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// Standard alphabet, padded.
std::string Base64Encode(std::string_view data);
// Standard alphabet, padded: a length that is no multiple of 4, a character outside the
// alphabet or padding anywhere but at the end fails. The empty text decodes to nothing.
std::optional<std::string> Base64Decode(std::string_view text);

// URL alphabet, no padding.
std::string Base64UrlEncode(std::string_view data);
// URL alphabet, no padding; leftover bits must be zero, so that each byte string has one
// encoding only.
std::optional<std::string> Base64UrlDecode(std::string_view text);

}  // namespace base
