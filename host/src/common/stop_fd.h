#pragma once
// A stop request as a file descriptor, for a thread that waits in poll() on
// other descriptors and must also wake when the program ends.

#include <functional>
#include <optional>
#include <stop_token>

namespace ostrel {

// A descriptor that becomes readable once the stop is requested (at once when
// it already is), and stays readable.
class StopFd {
 public:
  explicit StopFd(std::stop_token stop);
  ~StopFd();
  StopFd(const StopFd&) = delete;
  StopFd& operator=(const StopFd&) = delete;
  // -1 when no descriptor could be made.
  int fd() const { return fd_; }

 private:
  int fd_;
  std::optional<std::stop_callback<std::function<void()>>> callback_;
};

}  // namespace ostrel
