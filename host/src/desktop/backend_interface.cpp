/*
 * Maps a permission method's kind name to PermissionKind, and any other name, including one in
 * another case, gives other.
 */
#include "desktop/backend_interface.h"

namespace ostrel {

PermissionKind permission_kind_named(std::string_view name) {
  if (name == "accessibility") return PermissionKind::accessibility;
  if (name == "screenRecording") return PermissionKind::screen_recording;
  return PermissionKind::other;
}

}  // namespace ostrel
