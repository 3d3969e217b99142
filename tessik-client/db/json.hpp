// JSON forms of the records from their field lists (the same Fields() that lib/sql maps to
// columns). A field's key is its `json` option, else its column. Reading matches keys without
// regard to letter case, ignores unknown keys and leaves a field alone when its key is missing
// or null; a value of the wrong type is an error.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/localzone.hpp"
#include "sql/sql.hpp"

namespace db {

using Json = nlohmann::ordered_json;

// RFC 3339 in local time; fractional seconds only when not zero.
using base::localzone::FormatRFC3339;
// Reads an RFC 3339 date-time ("Z" or a numeric offset, optional fraction).
using base::localzone::ParseRFC3339;

namespace detail {

inline std::string KeyOf(const char* field, const sql::Opt& o) {
  if (o.json) return o.json;
  if (o.column) return o.column;
  return sql::ColumnName(field);
}

template <class T>
Json ToValue(const T& v) {
  if constexpr (std::is_same_v<T, sql::Time>) {
    return FormatRFC3339(v);
  } else if constexpr (std::is_same_v<T, sql::NullTime>) {
    return v ? Json(FormatRFC3339(*v)) : Json(nullptr);
  } else {
    return Json(v);
  }
}

struct Writer {
  Json* out;
  template <class T>
  void operator()(const char* field, T& v, sql::Opt o = {}) {
    std::string key = KeyOf(field, o);
    if (key == "-") return;
    (*out)[key] = ToValue(v);
  }
};

inline bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The value of `key` in the object: an exact match, else one without regard to letter case.
inline const Json* Find(const Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i)
    if (SameKey(i.key(), key)) return &*i;
  return nullptr;
}

template <class T>
base::Error FromValue(const Json& j, std::string_view key, T& out) {
  auto bad = [&] { return base::Error("json: cannot read the value of \"" + std::string(key) + "\""); };
  if constexpr (std::is_same_v<T, sql::Time> || std::is_same_v<T, sql::NullTime>) {
    if (!j.is_string()) return bad();
    auto r = ParseRFC3339(j.get<std::string>());
    if (r.err) return base::Error("json: \"" + std::string(key) + "\": " + r.err.Text());
    out = r.value;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return bad();
    out = j.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return bad();
    out = j.get<bool>();
  } else if constexpr (std::is_unsigned_v<T>) {
    if (!j.is_number_unsigned() && !(j.is_number_integer() && j.get<int64_t>() >= 0)) return bad();
    uint64_t v = j.get<uint64_t>();
    if (v > std::numeric_limits<T>::max()) return bad();
    out = static_cast<T>(v);
  } else if constexpr (std::is_integral_v<T>) {
    if (!j.is_number_integer()) return bad();
    out = j.get<T>();
  } else {
    static_assert(sizeof(T) == 0, "no JSON form for this field type");
  }
  return {};
}

struct Reader {
  const Json* in;
  base::Error err;
  template <class T>
  void operator()(const char* field, T& v, sql::Opt o = {}) {
    if (err) return;
    std::string key = KeyOf(field, o);
    if (key == "-") return;
    const Json* j = Find(*in, key);
    if (!j || j->is_null()) return;
    err = FromValue(*j, key, v);
  }
};

}  // namespace detail

// The record with its fields; with `base`, the base model's "ID", "CreatedAt", "UpdatedAt" and
// "DeletedAt" first.
template <class R>
Json ToJson(R& r) {
  Json out = Json::object();
  if constexpr (std::is_base_of_v<sql::Model, R>) {
    out["ID"] = r.ID;
    out["CreatedAt"] = detail::ToValue(r.CreatedAt);
    out["UpdatedAt"] = detail::ToValue(r.UpdatedAt);
    out["DeletedAt"] = detail::ToValue(r.DeletedAt);
  }
  detail::Writer w{&out};
  r.Fields(w);
  return out;
}

template <class R>
base::Error FromJson(const Json& j, R& r) {
  if (!j.is_object()) return base::Error("json: the value is not an object");
  if constexpr (std::is_base_of_v<sql::Model, R>) {
    const std::pair<const char*, int> base[] = {{"ID", 0}, {"CreatedAt", 1}, {"UpdatedAt", 2}, {"DeletedAt", 3}};
    for (auto [key, i] : base) {
      const Json* v = detail::Find(j, key);
      if (!v || v->is_null()) continue;
      base::Error e = i == 0   ? detail::FromValue(*v, key, r.ID)
                      : i == 1 ? detail::FromValue(*v, key, r.CreatedAt)
                      : i == 2 ? detail::FromValue(*v, key, r.UpdatedAt)
                               : detail::FromValue(*v, key, r.DeletedAt);
      if (e) return e;
    }
  }
  detail::Reader rd{&j, {}};
  r.Fields(rd);
  return rd.err;
}

// A JSON array of records.
template <class R>
base::Error ListFromJson(const Json& j, std::vector<R>& out) {
  out.clear();
  if (j.is_null()) return {};
  if (!j.is_array()) return base::Error("json: the value is not a list");
  for (const auto& e : j) {
    out.emplace_back();
    if (base::Error err = FromJson(e, out.back())) return err;
  }
  return {};
}

}  // namespace db
