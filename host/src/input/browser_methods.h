#pragma once
// The methods that list browsers and find, focus and place a browser window.
// Focusing and placing the window are the back end's (DesktopBackend).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/host_reply.h"

namespace ostrel {

// A running browser's main process as get_running_browsers lists it.
struct RunningBrowser {
  std::string exe;                           // file name of the executable
  std::string family;                        // "chrome", "edge", ...; "" for none
  std::string path;                          // the executable's full path
  uint32_t pid = 0;
  std::optional<std::string> user_data_dir;  // its "--user-data-dir="
  bool operator==(const RunningBrowser&) const = default;
};

// Browser main processes, by pid ascending.
std::vector<RunningBrowser> running_browsers();

// One entry of get_running_browsers' list: {"exe", "family", "path", "pid",
// "userDataDir" (null without one)}.
Json running_browser_json(const RunningBrowser& browser);

HostReply focus_browser_method(const Json& params);
HostReply set_browser_window_rect_method(const Json& params);
HostReply get_running_browsers_method(const Json& params);
HostReply get_active_browser_outer_rect_method(const Json& params);
HostReply get_active_browser_window_rect_method(const Json& params);

}  // namespace ostrel
