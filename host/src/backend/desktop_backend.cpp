#include "backend/desktop_backend.h"

#include <mutex>
#include <utility>

#include "platform/wayland/portal.h"
#include "platform/wayland/portal_service.h"
#include "platform/wayland/session_type.h"

namespace ostrel {
namespace {

struct BackendSlot {
  std::mutex mutex;
  std::shared_ptr<DesktopBackend> backend = make_x11_backend();
};

BackendSlot& backend_slot() {
  static auto* slot = new BackendSlot();
  return *slot;
}

}  // namespace

std::shared_ptr<DesktopBackend> desktop_backend() {
  auto& slot = backend_slot();
  std::lock_guard lock(slot.mutex);
  return slot.backend;
}

std::shared_ptr<DesktopBackend> install_desktop_backend(std::shared_ptr<DesktopBackend> backend) {
  if (!backend) backend = make_x11_backend();
  auto& slot = backend_slot();
  std::lock_guard lock(slot.mutex);
  std::swap(slot.backend, backend);
  return backend;
}

BackendKind install_session_backend() {
  if (!is_wayland_session()) {
    install_desktop_backend(make_x11_backend());
    return BackendKind::x11;
  }
  install_portal_service(make_wayland_portal_service());
  install_desktop_backend(make_portal_backend());
  return BackendKind::portal;
}

}  // namespace ostrel
