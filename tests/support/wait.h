#pragma once
// Waiting in tests for something another thread or process brings about.

#include <chrono>
#include <functional>
#include <thread>

namespace ostrel::test {

// Asks `done` every millisecond until it holds (true) or `timeout` passes
// (false).
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace ostrel::test
