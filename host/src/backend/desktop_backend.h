#pragma once
// The installed desktop back end (see desktop/backend_interface.h): the X11
// one, or the desktop portal's in a Wayland session. The session picks one at
// start-up (install_session_backend); the method folders reach the platform
// only through the installed one.

#include <memory>

#include "backend/capture_backend.h"
#include "backend/displays.h"
#include "common/host_reply.h"
#include "desktop/backend_interface.h"

namespace ostrel {

// The installed back end; the X11 one until another is installed. Callers
// keep the pointer for the length of their call.
std::shared_ptr<DesktopBackend> desktop_backend();
// Installs a back end (nullptr puts the X11 one back); answers the previous one.
std::shared_ptr<DesktopBackend> install_desktop_backend(std::shared_ptr<DesktopBackend> backend);

// The choice, made once at start-up after the X11 preference has settled the
// environment: in a Wayland session the portal back end, with the desktop
// portal's service installed; otherwise the X11 back end. Answers the kind.
BackendKind install_session_backend();

std::shared_ptr<DesktopBackend> make_x11_backend();
// Works through the installed portal service (portal_service()).
std::shared_ptr<DesktopBackend> make_portal_backend();

}  // namespace ostrel
