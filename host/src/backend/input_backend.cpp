#include "backend/input_backend.h"

#include <optional>

#include "backend/displays.h"
#include "platform/wayland/portal_input_actions.h"
#include "platform/wayland/session_type.h"
#include "platform/x11/xtest_input.h"

namespace ostrel {

Status run_input_actions(const InputActions& actions) {
  if (actions.empty()) return {};
  if (is_wayland_session()) {
    return run_portal_input_actions(actions, [] {
      auto display = resolve_display(std::nullopt);
      return display ? display->scale : 1.0;
    });
  }
  return run_x11_input_actions(actions);
}

}  // namespace ostrel
