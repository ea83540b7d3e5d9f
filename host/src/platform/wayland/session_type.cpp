/*
 * Tests XDG_SESSION_TYPE first; otherwise any WAYLAND_DISPLAY value, even an empty one, counts as
 * Wayland.
 */
#include "platform/wayland/session_type.h"

#include <cstdlib>
#include <cstring>

namespace ostrel {

bool is_wayland_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  if (type != nullptr && std::strcmp(type, "wayland") == 0) return true;
  return std::getenv("WAYLAND_DISPLAY") != nullptr;
}

}  // namespace ostrel
