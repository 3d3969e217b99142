/*
 * Converts bytes to Base64 text and back by regrouping 8-bit bytes as 6-bit digits. Both encoders
 * share one routine and differ in alphabet and padding. The decoders work differently: the padded
 * one takes groups of four characters, while the URL one runs a bit buffer over the text, as its
 * last group may be short. Either decoder returns nullopt at the first fault and drops what it had
 * decoded.
 */
#include "base/base64.hpp"

#include <cstdint>

namespace base {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view data, const char* tbl, bool pad) {
  std::string out;
  // Room for whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  // Going through unsigned char keeps bytes of 0x80 and above from being sign-extended into the
  // upper bits.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // "foo" is 0x666f6f, which splits into 25, 38, 61, 47 and so "Zm9v".
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  size_t rest = data.size() - i;
  // One leftover byte fills two digits, the second with four zero bits at its end: "f" gives 25,
  // 32, so "Zg".
  if (rest == 1) {
    uint32_t v = byte(i) << 16;
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

int digit(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view data) { return encode(data, kStd, true); }
std::string Base64UrlEncode(std::string_view data) { return encode(data, kUrl, false); }

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int a = digit(text[i], false), b = digit(text[i + 1], false);
    if (a < 0 || b < 0) return std::nullopt;
    int pad = 0;
    // Padding is recognised only at the end of the last group. A '=' elsewhere reaches digit(),
    // which gives -1, and the text is refused.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    int c = pad >= 2 ? 0 : digit(text[i + 2], false);
    int d = pad >= 1 ? 0 : digit(text[i + 3], false);
    if (c < 0 || d < 0) return std::nullopt;
    uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 255);
    if (pad < 1) out += static_cast<char>(v & 255);
  }
  return out;
}

std::optional<std::string> Base64UrlDecode(std::string_view text) {
  // A single leftover character holds 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int d = digit(c, true);
    if (d < 0) return std::nullopt;
    // Old bits shift out at the top of the unsigned value, harmlessly, since only the lowest
    // `bits` bits still matter.
    acc = (acc << 6) | static_cast<uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // "Zh" gives 25, 33: the byte 'f' comes out and the four bits 0001 remain, so it is refused in
  // favour of "Zg".
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace base
