/*
 * Reads a request body into a JSON object, returning parse failures as errors, looks up keys in
 * such objects and words the errors for values of the wrong kind.
 */
#include "json/body.hpp"

#include <cctype>
#include <string>

#include "json/limits.hpp"

namespace json {

using base::Error;

namespace {

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Without the casts, bytes of 0x80 and above could reach tolower as negative values, which is
    // undefined.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

base::Result<nlohmann::json> ParseBodyObject(std::string_view body) {
  if (!json::DepthWithin(body)) {
    return {{}, base::Error("the JSON nests deeper than " + std::to_string(json::kMaxDepth) + " levels")};
  }
  // The false turns parse exceptions off: bad text, an empty body included, yields a discarded
  // value.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) {
    return {{}, base::Error(body.empty() ? "EOF" : "invalid character in the request body: not JSON")};
  }
  if (j.is_null()) return {nlohmann::json::object(), {}};
  if (!j.is_object()) return {{}, base::Error(UnmarshalError(j.type_name(), "an object"))};
  return {std::move(j), {}};
}

std::string UnmarshalError(std::string_view got, std::string_view into) {
  std::string out = "json: cannot unmarshal ";
  out.append(got).append(" into ").append(into);
  return out;
}

std::string UnmarshalFieldError(std::string_view got, std::string_view key, std::string_view want) {
  std::string into = "field ";
  // "string", "id" and "int" give "json: cannot unmarshal string into field id of type int".
  into.append(key).append(" of type ").append(want);
  return UnmarshalError(got, into);
}

const nlohmann::json* FindKey(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  // Keys come in sorted order, so with "ID" and "Id" both present, "id" finds "ID".
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (equalFold(i.key(), key)) return &i.value();
  }
  return nullptr;
}

}  // namespace json
