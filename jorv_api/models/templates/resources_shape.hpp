// The shape of a template's resources file: every key in its place and of its kind. The file
// comes from uploads and repositories, so it is read under the JSON nesting limit and checked
// against the shape before anything uses it.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace models::resources {

// The text parsed under the nesting limit; a discarded value when it is no JSON or nests deeper.
nlohmann::ordered_json ParseText(std::string_view text);

// The record of `in` in the file's shape (a missing key or null reads as zero, unknown keys are
// dropped), or false with the reason when a value has the wrong kind.
bool Normalize(const nlohmann::ordered_json& in, nlohmann::ordered_json& out, std::string& why);

}  // namespace models::resources
