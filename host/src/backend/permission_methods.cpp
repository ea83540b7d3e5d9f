#include "backend/permission_methods.h"

#include "backend/capture_backend.h"
#include "platform/wayland/portal.h"
#include "platform/wayland/session_type.h"

namespace ostrel {
namespace {

constexpr std::string_view kMissingKind = "bad_params: missing 'kind' (accessibility | screenRecording)";

}  // namespace

HostReply get_permission_status_method(const Json&) {
  if (!is_wayland_session() || input_consent_status()) {
    return Json{{"accessibility", true}, {"screenRecording", true}};
  }
  // The flag's lock is not held across the probe: two callers may both probe, and the later store wins.
  PermissionFlag flag = screen_recording_flag();
  if (flag == PermissionFlag::unknown) {
    const bool granted = portal_service()->portal_screenshot(false).ok();
    set_screen_recording_flag(granted);
    flag = granted ? PermissionFlag::granted : PermissionFlag::not_granted;
  }
  return Json{{"accessibility", false}, {"screenRecording", flag == PermissionFlag::granted}};
}

HostReply open_permission_pane_method(const Json& params) {
  const Json* kind = json_member(params, "kind");
  if (kind == nullptr || !kind->is_string()) return Error{std::string(kMissingKind)};
  return Json(false);
}

HostReply request_permission_method(const Json& params) { return portal_service()->request_permission_handler(params); }

}  // namespace ostrel
