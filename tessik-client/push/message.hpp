// The message the WebSocket pushes: {"data": {"channel": ..., "message": {"data": ..., "string": time}}}.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace push {

// The current time as "2006-01-02 15:04:05.999999999 -0700 MST m=+0.000000001" (local time, the
// fraction without trailing zeros, the seconds since the program started).
std::string TimeText();

std::optional<std::string> CreateWebsocketMessage(const std::string& channel, const nlohmann::ordered_json& data);

}  // namespace push
