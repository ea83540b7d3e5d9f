#include "platform/wayland/portal_service.h"

#include "platform/wayland/cast_stream.h"
#include "platform/wayland/portal_files.h"
#include "platform/wayland/portal_request.h"

namespace ostrel {

std::filesystem::path WaylandPortalService::consent_marker_path() { return ostrel::consent_marker_path(); }

Result<PortalSession> WaylandPortalService::create_portal_session(bool interactive) {
  return ostrel::create_portal_session(interactive, timeouts_);
}

Result<int> WaylandPortalService::open_pipewire_remote(const PortalSession& session) {
  auto proxy = build_portal_proxy(session_connection(session), kPortalDesktopPath, kScreenCastInterface);
  if (!proxy) return Error{"portal_input: proxy: " + proxy.error()};
  auto fd = open_pipewire_remote_call(*proxy, session.handle);
  if (!fd) return Error{"portal_input: OpenPipeWireRemote: " + fd.error()};
  return fd->release();
}

void WaylandPortalService::run_cast_stream(std::shared_ptr<StreamStartReport> report,
                                           std::shared_ptr<CastFrameSlot> slot, int pipewire_fd, uint32_t node_id) {
  run_pipewire_cast_stream(std::move(report), std::move(slot), pipewire_fd, node_id);
}

std::shared_ptr<PortalService> make_wayland_portal_service() { return std::make_shared<WaylandPortalService>(); }

}  // namespace ostrel
