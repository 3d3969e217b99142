#include "json/escape.hpp"

#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json {

namespace {

// 1 for the bytes a JSON string cannot hold as they are: controls, the quote and the backslash.
constexpr auto kNeedsEscape = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = 1;
  return t;
}();

// The first byte in [p, end) that needs an escape, or end. Sixteen bytes are tested at once;
// bytes of 0x80 and above (UTF-8 or not) are plain.
inline const char* FindEscape(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1f);
  for (; end - p >= 16; p += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // x <= 0x1f, unsigned: max(x, 0x1f) == 0x1f.
    const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(_mm_max_epu8(x, control), control),
                                     _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)));
    if (const int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  for (; p != end; ++p)
    if (kNeedsEscape[static_cast<unsigned char>(*p)]) return p;
  return end;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* hit = FindEscape(p, end);
  if (hit == end) {
    // Nothing to escape (the common case): one growth of the buffer, the quotes and one copy.
    const size_t at = out.size();
    out.append(text.size() + 2, '"');
    if (!text.empty()) std::memcpy(out.data() + at + 1, p, text.size());
    return;
  }
  out.reserve(out.size() + text.size() + 8);
  out += '"';
  // Runs of bytes that need no escape are found a block at a time and copied in one append.
  for (;; hit = FindEscape(p, end)) {
    out.append(p, static_cast<size_t>(hit - p));
    if (hit == end) break;
    const unsigned char c = static_cast<unsigned char>(*hit);
    switch (c) {
      case '"': out.append("\\\"", 2); break;
      case '\\': out.append("\\\\", 2); break;
      case '\b': out.append("\\b", 2); break;
      case '\f': out.append("\\f", 2); break;
      case '\n': out.append("\\n", 2); break;
      case '\r': out.append("\\r", 2); break;
      case '\t': out.append("\\t", 2); break;
      default: {
        const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0f]};
        out.append(esc, sizeof esc);
      }
    }
    p = hit + 1;
  }
  out += '"';
}

}  // namespace json
