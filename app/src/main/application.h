#pragma once
// Application mode: the single-instance lock, the log, the settings, the
// shared state and its threads, then the window until it closes.

#include <string>
#include <vector>

#include "window/window_runner.h"

namespace ostrel {

// Runs application mode until the window closes; answers the exit status.
// `args` leaves out the program name.
int run_application(const std::vector<std::string>& args);

// The window as the program opens it: title, size and smallest size, the
// position OSR_APP_WINDOW asks for, and the application image.
WindowOptions app_window_options();

}  // namespace ostrel
