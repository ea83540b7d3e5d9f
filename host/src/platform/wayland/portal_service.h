#pragma once
// The portal calls of a Wayland session, through the desktop portal on the
// session bus. Chosen at start-up when the session is Wayland.

#include <memory>

#include "backend/portal.h"
#include "platform/wayland/portal_session.h"

namespace ostrel {

class WaylandPortalService : public UnavailablePortalService {
 public:
  explicit WaylandPortalService(SessionTimeouts timeouts = {}) : timeouts_(timeouts) {}

  std::filesystem::path consent_marker_path() override;
  Result<PortalSession> create_portal_session(bool interactive) override;
  Result<int> open_pipewire_remote(const PortalSession& session) override;
  void run_cast_stream(std::shared_ptr<StreamStartReport> report, std::shared_ptr<CastFrameSlot> slot,
                       int pipewire_fd, uint32_t node_id) override;

 private:
  SessionTimeouts timeouts_;
};

std::shared_ptr<PortalService> make_wayland_portal_service();

}  // namespace ostrel
