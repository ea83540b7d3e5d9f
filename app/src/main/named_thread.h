#pragma once
// Detached threads with a name the system shows (top, /proc/*/task/*/comm).

#include <functional>
#include <string>

#include "common/result.h"

namespace ostrel {

// Starts `body` on a new detached thread named `name` (cut to the system's 15
// bytes; an empty name leaves the thread unnamed). The error is the operating
// system's reason when the thread cannot be started.
Status spawn_detached(const std::string& name, std::function<void()> body);

// Writes "{what}: {reason}" to standard error and ends the process with
// status 1: for threads the program cannot run without.
[[noreturn]] void stop_program(const std::string& what, const std::string& reason);

}  // namespace ostrel
