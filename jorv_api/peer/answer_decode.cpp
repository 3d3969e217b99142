#include "peer/answer_decode.hpp"

#include <rapidjson/memorystream.h>

#include <cctype>

namespace peer::answers {

namespace {

bool equalFold(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// A \u escape in the range of low surrogates (\uDC00..\uDFFF), or any \u escape that could be
// one: the tree parser refuses a lone one, RapidJSON 1.1 takes it.
bool mayHoldLowSurrogate(std::string_view text) {
  for (size_t i = text.find("\\u"); i != std::string_view::npos; i = text.find("\\u", i + 2)) {
    if (i + 2 < text.size() && (text[i + 2] == 'd' || text[i + 2] == 'D')) return true;
  }
  return false;
}

}  // namespace

const char* TypeName(const Value& v) {
  switch (v.GetType()) {
    case rapidjson::kNullType:
      return "null";
    case rapidjson::kFalseType:
    case rapidjson::kTrueType:
      return "boolean";
    case rapidjson::kObjectType:
      return "object";
    case rapidjson::kArrayType:
      return "array";
    case rapidjson::kStringType:
      return "string";
    case rapidjson::kNumberType:
      return "number";
  }
  return "null";
}

const Value* FindMember(const Value& obj, std::string_view key) {
  if (!obj.IsObject()) return nullptr;
  const Value* exact = nullptr;
  for (const auto& m : obj.GetObject()) {
    if (m.name.GetStringLength() == key.size() && std::memcmp(m.name.GetString(), key.data(), key.size()) == 0)
      exact = &m.value;
  }
  if (exact) return exact;
  const Value* best = nullptr;
  const char* bestName = nullptr;
  for (const auto& m : obj.GetObject()) {
    if (m.name.GetStringLength() != key.size() || !equalFold(m.name.GetString(), key.data(), key.size())) continue;
    // The tree keeps one value per key (the last) in byte order of the keys, and the look-up
    // takes the first key that matches.
    if (!best || std::memcmp(m.name.GetString(), bestName, key.size()) <= 0) {
      best = &m.value;
      bestName = m.name.GetString();
    }
  }
  return best;
}

std::optional<rapidjson::Document> Parse(std::string_view text) {
  if (text.empty() || std::memchr(text.data(), '\0', text.size()) || mayHoldLowSurrogate(text)) return std::nullopt;
  rapidjson::Document doc;
  // A plain memory stream: the one Parse(text, length) wraps it in drops any of a byte-order
  // mark's bytes at the start, which the tree parser takes only as a whole mark.
  rapidjson::MemoryStream in(text.data(), text.size());
  doc.ParseStream<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseValidateEncodingFlag, rapidjson::UTF8<>>(in);
  if (doc.HasParseError()) return std::nullopt;
  return doc;
}

}  // namespace peer::answers
