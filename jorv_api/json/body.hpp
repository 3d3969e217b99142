// Request bodies are JSON objects (see json/jsonfields.hpp for their decoding into records):
// the body read as one, within the nesting limit, and the look-up of a key the way every
// request body is matched.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace json {

// The body as a JSON object ("null" counts as an empty object), or why it is not one.
base::Result<nlohmann::json> ParseBodyObject(std::string_view body);
// The value under key (exact match first, then case-insensitive), or nullptr.
const nlohmann::json* FindKey(const nlohmann::json& obj, std::string_view key);

// The text of a JSON value of the wrong kind, as every decoder words it: "json: cannot unmarshal
// <got> into <into>" (got: "string", "number", ...; into: "a list", "an object", ...).
std::string UnmarshalError(std::string_view got, std::string_view into);
// The same for a record's field: "... into field <key> of type <want>".
std::string UnmarshalFieldError(std::string_view got, std::string_view key, std::string_view want);

}  // namespace json
