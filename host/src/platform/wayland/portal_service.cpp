#include "platform/wayland/portal_service.h"

#include "platform/wayland/portal_files.h"

namespace ostrel {

std::filesystem::path WaylandPortalService::consent_marker_path() { return ostrel::consent_marker_path(); }

Result<PortalSession> WaylandPortalService::create_portal_session(bool interactive) {
  return ostrel::create_portal_session(interactive, timeouts_);
}

std::shared_ptr<PortalService> make_wayland_portal_service() { return std::make_shared<WaylandPortalService>(); }

}  // namespace ostrel
