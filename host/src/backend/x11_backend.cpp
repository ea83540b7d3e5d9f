// The back end of an X11 session: captures and input go to the X server
// directly, and every permission is held.

#include "backend/desktop_backend.h"
#include "platform/x11/xtest_input.h"

namespace ostrel {
namespace {

class X11Backend : public DesktopBackend {
 public:
  BackendKind kind() const override { return BackendKind::x11; }

  Result<CaptureFrame> capture_display(const std::optional<DisplayHint>& hint) override {
    return x11_display_frame(hint);
  }
  bool fresh_frame_ready(uint64_t) override { return true; }
  Result<ResolvedDisplay> display_without_x_server(const std::string& x_error) override {
    return Error{ErrorKind::capture_failed, x_error};
  }
  HostReply display_list_without_x_server(const std::string& x_error) override {
    return Error{ErrorKind::display_list_failed, x_error};
  }

  Status run_input(const InputActions& actions) override { return run_x11_input_actions(actions); }

  PermissionStatus permission_status() override { return {true, true}; }
  HostReply request_permission(const Json& params) override {
    return Json{{"granted", true}, {"kind", params.at("kind")}};
  }
};

}  // namespace

std::shared_ptr<DesktopBackend> make_x11_backend() { return std::make_shared<X11Backend>(); }

}  // namespace ostrel
