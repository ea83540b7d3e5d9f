#pragma once
// What a wait or a child process answers when its stop was requested: a run
// stopped by the user, or the program ending.

#include "common/result.h"

namespace ostrel {

inline Error stop_error() { return Error::stopped("stopped by the user"); }

}  // namespace ostrel
