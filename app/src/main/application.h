#pragma once
// Application mode: the window, the settings and the links.

#include <string>
#include <vector>

namespace ostrel {

// Runs application mode until the window closes; answers the exit status.
int run_application(const std::vector<std::string>& args);

}  // namespace ostrel
