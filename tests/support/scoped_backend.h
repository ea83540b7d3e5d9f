#pragma once
// Installs a desktop back end for the life of the object, as the start-up
// choice would for the session the test pretends to be in, and puts the
// previous one back afterwards.

#include <memory>
#include <utility>

#include "backend/desktop_backend.h"

namespace ostrel::test {

class ScopedBackend {
 public:
  explicit ScopedBackend(std::shared_ptr<DesktopBackend> backend)
      : previous_(install_desktop_backend(std::move(backend))) {}
  ScopedBackend(const ScopedBackend&) = delete;
  ScopedBackend& operator=(const ScopedBackend&) = delete;
  ~ScopedBackend() { install_desktop_backend(std::move(previous_)); }

 private:
  std::shared_ptr<DesktopBackend> previous_;
};

// The portal back end of a Wayland session.
inline std::unique_ptr<ScopedBackend> use_portal_backend() {
  return std::make_unique<ScopedBackend>(make_portal_backend());
}

}  // namespace ostrel::test
