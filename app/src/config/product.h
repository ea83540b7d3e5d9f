#pragma once
// The program's name and version as the window and the log show them.

#include <string_view>

namespace ostrel {

inline constexpr std::string_view kProductName = "Ostrel for Desktop";
inline constexpr std::string_view kAppVersion = "2.1.41";
// The window's application id: the X11 class and instance name.
inline constexpr std::string_view kAppId = "ostrel-app";

}  // namespace ostrel
