// JSON text written by hand: a string in its quoted, escaped form.
#pragma once

#include <string>
#include <string_view>

namespace json {

// Appends text as a JSON string (quoted, escaped as nlohmann::json escapes it).
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace json
