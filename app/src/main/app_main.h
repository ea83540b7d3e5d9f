#pragma once
// Program entry: the X11 preference, then native-messaging host mode or
// application mode, chosen from the command line.

#include <string_view>

namespace ostrel {

// Runs the program; answers the process exit status.
int app_main(int argc, char** argv);

// When an X server answers a one-pixel probe and the session does not call
// itself Wayland, sets XDG_SESSION_TYPE=x11 and removes WAYLAND_DISPLAY.
void force_x11_session();

// True for "--native-host", "chrome-extension://…", "--parent-window…" and
// any argument ending in ".json".
bool is_native_host_argument(std::string_view arg);

}  // namespace ostrel
