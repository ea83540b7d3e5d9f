#pragma once
// OSR_APP_WINDOW: where the window opens ("x, y" in points) or "minimized".

#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

inline constexpr const char* kAppWindowEnv = "OSR_APP_WINDOW";

struct WindowPosition {
  double x = 0.0;
  double y = 0.0;
  bool operator==(const WindowPosition&) const = default;
};

// The first two numbers among the comma-separated pieces (each trimmed;
// pieces that are not finite numbers are skipped); none with fewer than two.
std::optional<WindowPosition> parse_window_position(std::string_view text);

// True for "minimized" in any letter case, white space around it ignored.
bool is_minimized_request(std::string_view text);

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace ostrel
