#pragma once
// The end of a start-up that cannot go on.

#include <string>

namespace ostrel {

// Writes "{what}: {reason}" to standard error and ends the process with
// status 1: for threads the program cannot run without.
[[noreturn]] void stop_program(const std::string& what, const std::string& reason);

}  // namespace ostrel
