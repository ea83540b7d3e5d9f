#include "common/stop_fd.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace ostrel {

StopFd::StopFd(std::stop_token stop) : fd_(::eventfd(0, EFD_CLOEXEC)) {
  callback_.emplace(std::move(stop), [fd = fd_] {
    const uint64_t one = 1;
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
  });
}

StopFd::~StopFd() {
  // The callback may be running on the thread that requests the stop:
  // removing it waits for that, so it never writes to a closed (or reused)
  // descriptor.
  callback_.reset();
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace ostrel
