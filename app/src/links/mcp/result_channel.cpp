/*
 * Queues result texts under a mutex and counts sends on a non-blocking eventfd. send appends a
 * text and adds one to the counter, drain resets the counter and takes the whole queue, and close
 * drops whatever is queued.
 */
#include "links/mcp/result_channel.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace ostrel {

ResultChannel::ResultChannel() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ResultChannel::~ResultChannel() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool ResultChannel::send(std::string text) {
  {
    std::lock_guard lock(mutex_);
    if (!open_) return false;
    queue_.push_back(std::move(text));
  }
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  return true;
}

std::vector<std::string> ResultChannel::drain() {
  // The counter is cleared before the queue is taken: a send landing in between still wakes the
  // receiver once more, rather than leaving a text queued with no wake.
  if (wake_fd_ >= 0) {
    uint64_t count = 0;
    (void)!::read(wake_fd_, &count, sizeof count);
  }
  std::lock_guard lock(mutex_);
  return std::exchange(queue_, {});
}

void ResultChannel::close() {
  std::lock_guard lock(mutex_);
  open_ = false;
  queue_.clear();
}

}  // namespace ostrel
