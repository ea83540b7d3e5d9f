/*
 * WaylandPortalService forwards each portal operation to the free functions of the session,
 * screenshot, input and cast-stream code. It adds only what it holds: the SessionTimeouts given at
 * construction, which set how long each request waits, and a cached copy of the portal's interface
 * list. The calls that take a PortalSession reuse the bus connection stored in it. A screenshot
 * gets its own connection inside ostrel::portal_screenshot, and the interface query opens a new
 * connection until a list has been cached.
 */
#include "platform/wayland/portal_service.h"

#include "platform/wayland/cast_stream.h"
#include "platform/wayland/portal_files.h"
#include "platform/wayland/portal_input.h"
#include "platform/wayland/portal_request.h"
#include "platform/wayland/portal_screenshot.h"

namespace ostrel {

// The ostrel:: qualification, here and in the other forwarders, reaches the free function;
// unqualified, the name would find this member and recurse.
std::filesystem::path WaylandPortalService::consent_marker_path() { return ostrel::consent_marker_path(); }

Result<PortalSession> WaylandPortalService::create_portal_session(bool interactive, std::stop_token stop,
                                                                  const std::optional<PortalDeadline>& deadline) {
  return ostrel::create_portal_session(interactive, timeouts_, std::move(stop), deadline);
}

Result<std::string> WaylandPortalService::portal_screenshot(bool interactive, std::stop_token stop,
                                                            const std::optional<PortalDeadline>& deadline) {
  // An interactive shot may wait on the user, so it gets screenshot_interactive (120 s by default)
  // instead of screenshot_quiet (10 s by default).
  return ostrel::portal_screenshot(interactive,
                                   interactive ? timeouts_.screenshot_interactive : timeouts_.screenshot_quiet,
                                   std::move(stop), deadline);
}

Result<std::vector<std::string>> WaylandPortalService::portal_interfaces(
    std::stop_token stop, const std::optional<PortalDeadline>& deadline) {
  {
    std::lock_guard lock(interfaces_mutex_);
    if (interfaces_) return *interfaces_;
  }
  auto connection = open_session_bus();
  if (!connection) return connection.error();
  auto offered = ostrel::portal_interfaces(*connection, std::move(stop), deadline);
  // A failed query is not cached, so the next call asks the portal again.
  if (offered) {
    std::lock_guard lock(interfaces_mutex_);
    interfaces_ = *offered;
  }
  return offered;
}

Status WaylandPortalService::notify_pointer_motion_absolute(const PortalSession& session, double x, double y) {
  return ostrel::notify_pointer_motion_absolute(session, x, y);
}

Status WaylandPortalService::notify_int_pair_call(const PortalSession& session, std::string_view method,
                                                  int32_t first, int32_t second) {
  // The second value is passed on as uint32_t with the same bits, so -1 arrives as 4294967295.
  return ostrel::notify_int_pair_call(session, method, first, static_cast<uint32_t>(second));
}

Status WaylandPortalService::notify_keyboard_keysym(const PortalSession& session, int32_t keysym, uint32_t state) {
  return ostrel::notify_keyboard_keysym(session, keysym, state);
}

Status WaylandPortalService::notify_pointer_axis_discrete(const PortalSession& session, uint32_t axis,
                                                          int32_t steps) {
  return ostrel::notify_pointer_axis_discrete(session, axis, steps);
}

Result<int> WaylandPortalService::open_pipewire_remote(const PortalSession& session,
                                                       const std::optional<PortalDeadline>& deadline) {
  // The proxy is built on the connection stored in the session, so OpenPipeWireRemote is sent from
  // the connection that created the session.
  auto proxy = build_portal_proxy(session_connection(session), kPortalDesktopPath, kScreenCastInterface, {}, deadline);
  if (!proxy) return Error::wrap(ErrorKind::portal_input, "proxy", proxy.error());
  auto fd = open_pipewire_remote_call(*proxy, session.handle);
  if (!fd) return Error::wrap(ErrorKind::portal_input, "OpenPipeWireRemote", fd.error());
  // release gives up the UniqueFd's ownership, so the returned descriptor belongs to the caller
  // from here on.
  return fd->release();
}

void WaylandPortalService::run_cast_stream(std::shared_ptr<StreamStartReport> report,
                                           std::shared_ptr<CastFrameSlot> slot, int pipewire_fd, uint32_t node_id) {
  run_pipewire_cast_stream(std::move(report), std::move(slot), pipewire_fd, node_id);
}

// The service made here uses the default SessionTimeouts.
std::shared_ptr<PortalService> make_wayland_portal_service() { return std::make_shared<WaylandPortalService>(); }

}  // namespace ostrel
