#pragma once
// The seven native functions through which script code reaches the program.

#include <jsapi.h>

namespace ostrel {

// Defines __osr_bridge, __osr_pause, __osr_exit, __osr_get, __osr_set,
// __osr_log and __osr_now on the global, in that order. False, with the
// engine's error pending, when a definition fails.
bool define_native_globals(JSContext* cx, JS::HandleObject global);

}  // namespace ostrel
