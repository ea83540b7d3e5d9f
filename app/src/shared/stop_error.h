#pragma once
// What every operation of a run answers while a stop is pending.

#include "common/result.h"

namespace ostrel {

inline Error stop_error() { return Error{ErrorKind::stopped, "stopped by the user"}; }

}  // namespace ostrel
