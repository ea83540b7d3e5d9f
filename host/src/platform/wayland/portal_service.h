#pragma once
// The portal calls of a Wayland session, through the desktop portal on the
// session bus. Chosen at start-up when the session is Wayland.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/wayland/portal.h"
#include "platform/wayland/portal_session.h"

namespace ostrel {

class WaylandPortalService : public UnavailablePortalService {
 public:
  explicit WaylandPortalService(SessionTimeouts timeouts = {}) : timeouts_(timeouts) {}

  std::filesystem::path consent_marker_path() override;
  Result<PortalSession> create_portal_session(bool interactive, std::stop_token stop,
                                              const std::optional<PortalDeadline>& deadline) override;
  Result<int> open_pipewire_remote(const PortalSession& session,
                                   const std::optional<PortalDeadline>& deadline) override;
  void run_cast_stream(std::shared_ptr<StreamStartReport> report, std::shared_ptr<CastFrameSlot> slot,
                       int pipewire_fd, uint32_t node_id) override;

  Result<std::string> portal_screenshot(bool interactive, std::stop_token stop,
                                        const std::optional<PortalDeadline>& deadline) override;
  Result<std::vector<std::string>> portal_interfaces(std::stop_token stop,
                                                     const std::optional<PortalDeadline>& deadline) override;
  Status notify_pointer_motion_absolute(const PortalSession& session, double x, double y) override;
  Status notify_int_pair_call(const PortalSession& session, std::string_view method, int32_t first,
                              int32_t second) override;
  Status notify_keyboard_keysym(const PortalSession& session, int32_t keysym, uint32_t state) override;
  Status notify_pointer_axis_discrete(const PortalSession& session, uint32_t axis, int32_t steps) override;

 private:
  SessionTimeouts timeouts_;
  // What the portal said it offers, once it said it: a login session's portal
  // keeps its interfaces.
  std::mutex interfaces_mutex_;
  std::optional<std::vector<std::string>> interfaces_;
};

std::shared_ptr<PortalService> make_wayland_portal_service();

}  // namespace ostrel
