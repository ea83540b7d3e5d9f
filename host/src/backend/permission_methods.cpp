#include "backend/permission_methods.h"

#include "backend/desktop_backend.h"
#include "common/stop_error.h"

namespace ostrel {

Result<std::string> permission_kind(const Json& params) {
  const Json* kind = json_member(params, "kind");
  if (kind == nullptr || !kind->is_string()) {
    return Error::bad_params("missing 'kind' (accessibility | screenRecording)");
  }
  return kind->get<std::string>();
}

Json permission_status_json(const PermissionStatus& status) {
  return Json{{"accessibility", status.accessibility}, {"screenRecording", status.screen_recording}};
}

HostReply get_permission_status_method(const Json&, std::stop_token stop) {
  const PermissionStatus status = desktop_backend()->permission_status(stop);
  // The probe was cut short: its answer is no answer.
  if (stop.stop_requested()) return stop_error();
  return permission_status_json(status);
}

HostReply open_permission_pane_method(const Json& params) {
  if (auto kind = permission_kind(params); !kind) return kind.error();
  return Json(false);
}

HostReply request_permission_method(const Json& params, std::stop_token stop) {
  auto kind = permission_kind(params);
  if (!kind) return kind.error();
  if (stop.stop_requested()) return stop_error();
  const bool granted = desktop_backend()->request_permission(permission_kind_named(*kind), stop);
  // Whatever the back end made of it, the caller asked to stop.
  if (stop.stop_requested()) return stop_error();
  return Json{{"granted", granted}, {"kind", *kind}};
}

}  // namespace ostrel
