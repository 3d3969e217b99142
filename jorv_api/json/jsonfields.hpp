// JSON for records from their field list. A record lists its fields once, in the Fields visitor
// that lib/sql maps to columns:
//
//   template <class V> void Fields(V& v) {
//     v("ID", ID);
//     v("PageAccess", PageAccess);
//     v("RequestID", RequestID, {.json = "RequestID"});
//   }
//
// and its JSON output and its body decoding come from the same list. A field's JSON key is the
// `json` of its options, else its column name ("PageAccess" -> "page_access"); the key "-"
// leaves the field out of JSON. Output keeps the list's order. Decoding follows the request-body
// rules of every handler: a key matches its field exactly, else without regard to letter case;
// keys the record lacks are ignored; a missing key or null leaves the field as it is; a value of
// the wrong type fails the whole decoding.
#pragma once

#include <charconv>
#include <limits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "sql/sql.hpp"
#include "json/body.hpp"
#include "json/escape.hpp"

namespace json {

// JSON text written as it is: a value made once (a list every row shares, say) and served with
// many records without being written again.
struct Raw {
  std::string_view json;
};

namespace detail {

struct KeyCollector {
  std::vector<std::string> plain;  // the keys; "-" for a field kept out of JSON
  // What goes before each value in the object: "{\"key\":" for the first field written,
  // ",\"key\":" for the others; empty for a field kept out.
  std::vector<std::string> lead;
  template <class T>
  void operator()(const char* name, T&, sql::Opt opt = {}) {
    std::string key = opt.json ? opt.json : sql::ColumnName(name);
    std::string lead_text;
    if (key != "-") {
      lead_text = written++ ? "," : "{";
      json::AppendJsonString(lead_text, key);
      lead_text += ':';
    }
    plain.push_back(std::move(key));
    lead.push_back(std::move(lead_text));
  }
  size_t written = 0;  // fields that JSON holds
};

template <class R>
concept Record = requires(R& r, KeyCollector& v) { r.Fields(v); };

// The keys of R's fields, worked out once per record type.
template <class R>
const KeyCollector& Keys() {
  static const KeyCollector keys = [] {
    KeyCollector k;
    R probe{};
    probe.Fields(k);
    return k;
  }();
  return keys;
}

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
void AppendValue(std::string& out, const T& v);

template <class R>
void AppendRecord(std::string& out, const R& rec);

template <class T>
void AppendValue(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    json::AppendJsonString(out, v);
  } else if constexpr (std::is_same_v<T, Raw>) {
    out.append(v.json);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v)
      out.append("true", 4);
    else
      out.append("false", 5);
  } else if constexpr (std::is_integral_v<T>) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
  } else if constexpr (std::is_floating_point_v<T>) {
    out += nlohmann::json(v).dump();
  } else if constexpr (is_optional<T>::value) {
    if (v) {
      AppendValue(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (is_vector<T>::value) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      AppendValue(out, v[i]);
    }
    out += ']';
  } else if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>) {
    out += v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else if constexpr (Record<T>) {
    AppendRecord(out, v);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this field type");
  }
}

struct Writer {
  std::string& out;
  const KeyCollector& keys;
  size_t i = 0;
  template <class T>
  void operator()(const char*, T& v, sql::Opt = {}) {
    const std::string& lead = keys.lead[i++];
    if (lead.empty()) return;
    out += lead;
    AppendValue(out, v);
  }
};

template <class R>
void AppendRecord(std::string& out, const R& rec) {
  const KeyCollector& keys = Keys<R>();
  if (keys.written == 0) {
    out.append("{}", 2);
    return;
  }
  Writer w{out, keys};
  const_cast<R&>(rec).Fields(w);  // the visitor only reads
  out += '}';
}

template <class T>
bool DecodeValue(const nlohmann::json& v, std::string_view key, T& out, std::string* error);

template <class R>
bool DecodeRecord(const nlohmann::json& obj, R& rec, std::string* error);

template <class T>
bool DecodeValue(const nlohmann::json& v, std::string_view key, T& out, std::string* error) {
  auto wrong = [&](const char* want) {
    if (error) {
      *error = json::UnmarshalFieldError(v.type_name(), key, want);
    }
    return false;
  };
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return wrong("string");
    out = v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return wrong("bool");
    out = v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (!v.is_number_integer()) return wrong(std::is_signed_v<T> ? "int" : "uint");
    if (v.is_number_unsigned()) {
      uint64_t n = v.get<uint64_t>();
      if (n > static_cast<uint64_t>(std::numeric_limits<T>::max())) return wrong(std::is_signed_v<T> ? "int" : "uint");
      out = static_cast<T>(n);
    } else {
      int64_t n = v.get<int64_t>();
      if (n < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (n > 0 && static_cast<uint64_t>(n) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
        return wrong(std::is_signed_v<T> ? "int" : "uint");
      out = static_cast<T>(n);
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return wrong("float64");
    out = v.get<T>();
  } else if constexpr (is_optional<T>::value) {
    typename T::value_type inner{};
    if (!DecodeValue(v, key, inner, error)) return false;
    out = std::move(inner);
  } else if constexpr (is_vector<T>::value) {
    if (!v.is_array()) return wrong("array");
    T items;
    items.reserve(v.size());
    for (const auto& e : v) {
      typename T::value_type item{};
      if (!e.is_null() && !DecodeValue(e, key, item, error)) return false;
      items.push_back(std::move(item));
    }
    out = std::move(items);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = v;
  } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    out = nlohmann::ordered_json::parse(v.dump());
  } else if constexpr (Record<T>) {
    if (!v.is_object()) return wrong("object");
    return DecodeRecord(v, out, error);
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this field type");
  }
  return true;
}

struct Reader {
  const nlohmann::json& obj;
  const KeyCollector& keys;
  std::string* error;
  size_t i = 0;
  bool ok = true;
  template <class T>
  void operator()(const char*, T& field, sql::Opt = {}) {
    const std::string& key = keys.plain[i++];
    if (!ok || key == "-") return;
    const nlohmann::json* v = json::FindKey(obj, key);
    if (!v || v->is_null()) return;
    ok = DecodeValue(*v, key, field, error);
  }
};

template <class R>
bool DecodeRecord(const nlohmann::json& obj, R& rec, std::string* error) {
  Reader r{obj, Keys<R>(), error};
  rec.Fields(r);
  return r.ok;
}

}  // namespace detail

// Appends the record as a compact JSON object.
template <class R>
void Append(std::string& out, const R& rec) {
  detail::AppendRecord(out, rec);
}

// The record as a compact JSON object.
template <class R>
std::string Dump(const R& rec) {
  std::string out;
  Append(out, rec);
  return out;
}

// Appends a JSON array of the records.
template <class R>
void AppendList(std::string& out, const std::vector<R>& list) {
  detail::AppendValue(out, list);
}

// Decodes a request body into rec (see the rules above); false with *error when the body is not
// a JSON object or a value has the wrong type.
template <class R>
bool Decode(std::string_view body, R& rec, std::string* error) {
  auto obj = json::ParseBodyObject(body);
  if (obj.err) {
    if (error) *error = obj.err.Text();
    return false;
  }
  return detail::DecodeRecord(obj.value, rec, error);
}

// The decoded body as a new record, or nullopt with *error.
template <class R>
std::optional<R> FromBody(std::string_view body, std::string* error) {
  R rec{};
  if (!Decode(body, rec, error)) return std::nullopt;
  return rec;
}

}  // namespace json
