// The back end of a Wayland session: captures and input go through the
// desktop portal (the screen-cast stream, screenshots and RemoteDesktop), with
// the session's X server, when it has one, as the fallback for captures and
// the source of the monitor list.

#include "backend/desktop_backend.h"
#include "common/wall_clock.h"
#include "platform/wayland/portal.h"
#include "platform/wayland/portal_input_actions.h"

namespace ostrel {
namespace {

class PortalBackend : public DesktopBackend {
 public:
  BackendKind kind() const override { return BackendKind::portal; }

  Result<CaptureFrame> capture_display(const std::optional<DisplayHint>& hint) override {
    return portal_display_frame(hint);
  }
  bool fresh_frame_ready(uint64_t token) override {
    capture_demand_ms().store(wall_clock_ms());
    return cast_frame_counter().load() > token;
  }
  Result<ResolvedDisplay> display_without_x_server(const std::string&) override { return portal_display(); }
  HostReply display_list_without_x_server(const std::string& x_error) override {
    return portal_display_list(x_error);
  }

  Status run_input(const InputActions& actions) override {
    return run_portal_input_actions(actions, [] {
      auto display = resolve_display(std::nullopt);
      return display ? display->scale : 1.0;
    });
  }

  PermissionStatus permission_status() override {
    if (input_consent_status()) return {true, true};
    // The flag's lock is not held across the probe: two callers may both probe, and the later store wins.
    PermissionFlag flag = screen_recording_flag();
    if (flag == PermissionFlag::unknown) {
      const bool granted = portal_service()->portal_screenshot(false).ok();
      set_screen_recording_flag(granted);
      flag = granted ? PermissionFlag::granted : PermissionFlag::not_granted;
    }
    return {false, flag == PermissionFlag::granted};
  }
  HostReply request_permission(const Json& params) override {
    return portal_service()->request_permission_handler(params);
  }
};

}  // namespace

std::shared_ptr<DesktopBackend> make_portal_backend() { return std::make_shared<PortalBackend>(); }

}  // namespace ostrel
