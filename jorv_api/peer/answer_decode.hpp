// The controller's list answers decoded straight from a RapidJSON document into records, by the
// rules of jsonfields (key matching, nulls, types and the texts of their errors): a pull of
// thousands of entries spends most of its decoding building and freeing the nlohmann tree.
//
// The fast way gives the same records and the same errors as the tree way wherever it answers;
// where the two parsers could judge a text differently it does not answer, and the caller takes
// the tree way:
//   - a text RapidJSON rejects (the tree parser gives the verdict: a byte-order mark, say);
//   - a text with a NUL byte (RapidJSON's stream ends at it);
//   - a text with a \u escape of a low surrogate's range (RapidJSON 1.1 takes a lone one);
//   - a record type with a field held as nlohmann JSON.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/jsonfields.hpp"

namespace peer::answers {

using Value = rapidjson::Value;

// The type names of the tree parser's errors ("number", "boolean", ...).
const char* TypeName(const Value& v);

// The member under key as json::FindKey finds it in the tree: the exact key first (of several,
// the last), else the first key in byte order that matches without regard to letter case (of
// several equal ones, the last); nullptr when none matches.
const Value* FindMember(const Value& obj, std::string_view key);

// The parsed text, or nullopt when the fast way does not judge it (see above).
std::optional<rapidjson::Document> Parse(std::string_view text);

template <class T>
bool DecodeValue(const Value& v, std::string_view key, T& out, std::string* error);

namespace detail {

using json::detail::is_optional;
using json::detail::is_vector;
using json::detail::Record;

// Whether T holds nlohmann JSON somewhere (such records go the tree way). Nested records are
// looked into up to a few levels; deeper ones are taken to hold it.
template <class T>
bool HoldsTree(int depth = 0);

struct TreeProbe {
  int depth;
  bool found = false;
  template <class T>
  void operator()(const char*, T&, sql::Opt = {}) {
    found = found || HoldsTree<T>(depth);
  }
};

template <class T>
bool HoldsTree(int depth) {
  if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>) {
    return true;
  } else if constexpr (is_optional<T>::value || is_vector<T>::value) {
    return HoldsTree<typename T::value_type>(depth);
  } else if constexpr (Record<T>) {
    if (depth >= 8) return true;
    T probe{};
    TreeProbe p{depth + 1};
    probe.Fields(p);
    return p.found;
  } else {
    return false;
  }
}

struct Reader {
  const Value& obj;
  const json::detail::KeyCollector& keys;
  std::string* error;
  size_t i = 0;
  bool ok = true;
  template <class T>
  void operator()(const char*, T& field, sql::Opt = {}) {
    const std::string& key = keys.plain[i++];
    if (!ok || key == "-") return;
    const Value* v = FindMember(obj, key);
    if (!v || v->IsNull()) return;
    ok = answers::DecodeValue(*v, key, field, error);
  }
};

}  // namespace detail

template <class T>
bool DecodeValue(const Value& v, std::string_view key, T& out, std::string* error) {
  auto wrong = [&](const char* want) {
    if (error) {
      *error = json::UnmarshalFieldError(TypeName(v), key, want);
    }
    return false;
  };
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.IsString()) return wrong("string");
    out.assign(v.GetString(), v.GetStringLength());
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.IsBool()) return wrong("bool");
    out = v.GetBool();
  } else if constexpr (std::is_integral_v<T>) {
    const char* want = std::is_signed_v<T> ? "int" : "uint";
    if (!v.IsNumber() || v.IsDouble()) return wrong(want);
    if (v.IsUint64()) {
      uint64_t n = v.GetUint64();
      if (n > static_cast<uint64_t>(std::numeric_limits<T>::max())) return wrong(want);
      out = static_cast<T>(n);
    } else {
      int64_t n = v.GetInt64();
      if (n < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (n > 0 && static_cast<uint64_t>(n) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
        return wrong(want);
      out = static_cast<T>(n);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.IsNumber()) return wrong("float64");
    // Converted from the number as parsed, as the tree converts it.
    if (v.IsDouble()) {
      out = static_cast<T>(v.GetDouble());
    } else if (v.IsUint64()) {
      out = static_cast<T>(v.GetUint64());
    } else {
      out = static_cast<T>(v.GetInt64());
    }
  } else if constexpr (detail::is_optional<T>::value) {
    typename T::value_type inner{};
    if (!DecodeValue(v, key, inner, error)) return false;
    out = std::move(inner);
  } else if constexpr (detail::is_vector<T>::value) {
    if (!v.IsArray()) return wrong("array");
    T items;
    items.reserve(v.Size());
    for (const auto& e : v.GetArray()) {
      typename T::value_type item{};
      if (!e.IsNull() && !DecodeValue(e, key, item, error)) return false;
      items.push_back(std::move(item));
    }
    out = std::move(items);
  } else if constexpr (detail::Record<T>) {
    if (!v.IsObject()) return wrong("object");
    detail::Reader r{v, json::detail::Keys<T>(), error};
    out.Fields(r);
    return r.ok;
  } else if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>) {
    return false;  // not met: DecodeList leaves records that hold JSON to the tree way
  } else {
    static_assert(sizeof(T) == 0, "no fast decoding for this field type");
  }
  return true;
}

// A body that must be a JSON list of T, decoded as peer::DecodeList decodes it (the caller has
// checked the nesting depth): true or false with *why as the tree way would answer, or nullopt
// when the fast way does not judge the body.
template <class T>
std::optional<bool> DecodeList(std::string_view body, std::vector<T>& out, std::string* why) {
  static const bool holdsTree = detail::HoldsTree<T>();
  if (holdsTree) return std::nullopt;
  auto doc = Parse(body);
  if (!doc) return std::nullopt;
  if (!doc->IsArray()) {
    if (why) *why = json::UnmarshalError(TypeName(*doc), "a list");
    return false;
  }
  return DecodeValue(static_cast<const Value&>(*doc), "", out, why);
}

}  // namespace peer::answers
