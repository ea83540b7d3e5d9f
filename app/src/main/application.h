#pragma once
// Application mode: the single-instance lock, the log, the settings, the
// shared state and its threads, then the window until it closes.

#include <string>
#include <vector>

namespace ostrel {

// Runs application mode until the window closes; answers the exit status.
// `args` leaves out the program name.
int run_application(const std::vector<std::string>& args);

}  // namespace ostrel
