#pragma once
// Detached threads with a chosen stack size and a name the system shows.

#include <cstddef>
#include <functional>
#include <string>

#include "common/result.h"

namespace ostrel {

// Starts `body` on a new detached thread named `name` (cut to the system's 15
// bytes) with `stack_bytes` of stack, or the system's default size for 0. The
// error is the operating system's reason when the thread cannot be created;
// `body` is then dropped without running.
Status start_detached_thread(const std::string& name, size_t stack_bytes, std::function<void()> body);

}  // namespace ostrel
