#pragma once
// Program entry: the X11 preference, then native-messaging host mode or
// application mode, chosen from the command line.
//
// Two executables share it. ostrel-app, which the browser starts, holds the
// native host and hands application mode over to the application executable,
// so that a fresh host loads neither the window nor the script engine.

#include <string>
#include <string_view>
#include <vector>

namespace ostrel {

// What application mode is in one executable: either it is handed over
// (hand_over replaces the process, before the X11 preference; it answers the
// exit status only when that fails) or it runs here (run gets the arguments
// without the program name and answers the exit status).
struct ApplicationMode {
  int (*hand_over)(char** argv) = nullptr;
  int (*run)(const std::vector<std::string>& args) = nullptr;
};

// Runs the program; answers the process exit status.
int app_main(int argc, char** argv, const ApplicationMode& application);

// When an X server answers a one-pixel probe and the session does not call
// itself Wayland, sets XDG_SESSION_TYPE=x11 and removes WAYLAND_DISPLAY.
void force_x11_session();

// True for "--native-host", and for the arguments a browser starts its
// native host with.
bool is_native_host_argument(std::string_view arg);

// True for the arguments a browser starts its native host with: the
// extension's origin "chrome-extension://…" and "--parent-window…"
// (Chromium), and any argument ending in ".json" (Firefox's manifest path).
bool is_browser_argument(std::string_view arg);

}  // namespace ostrel
