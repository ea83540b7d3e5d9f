#pragma once
// What one MCP tool call ends in, and the "tool_result" message that carries
// it to the bridge.

#include <optional>
#include <string>

#include "common/json.h"

namespace ostrel {

struct ToolResult {
  bool ok = true;
  std::string text;                  // the result text, or the error text
  std::optional<std::string> image;  // base64 of a PNG, with a success only

  static ToolResult success(std::string text, std::optional<std::string> image = std::nullopt) {
    return ToolResult{true, std::move(text), std::move(image)};
  }
  static ToolResult failure(std::string error) { return ToolResult{false, std::move(error), std::nullopt}; }
};

// {"type": "tool_result", "id", "text"} plus "base64Image" for an image, or
// with a failure "text": "Error: " + the error and "isError": true.
inline Json tool_result_message(const Json& id, const ToolResult& result) {
  Json message{{"type", "tool_result"}, {"id", id}};
  if (result.ok) {
    message["text"] = result.text;
    if (result.image) message["base64Image"] = *result.image;
  } else {
    message["text"] = "Error: " + result.text;
    message["isError"] = true;
  }
  return message;
}

// The text of that message as it goes to the bridge: its "id" as the bridge
// wrote it, where reading changed it (`id_text`, see id_the_reader_changed).
inline std::string tool_result_text(const Json& id, const std::optional<std::string>& id_text,
                                    const ToolResult& result) {
  return to_compact_json_echoing_id(tool_result_message(id, result), id_text);
}

}  // namespace ostrel
