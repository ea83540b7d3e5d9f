#pragma once
// Openbox as the window manager of a test's X server, for tests that need
// focus, stacking lists or frame extents.

#include <sys/types.h>

#include <memory>
#include <string>

namespace ostrel::test {

class WindowManager {
 public:
  // Starts openbox on `display` and waits until it manages the screen.
  // Answers nullptr (with the reason in *why) when it cannot.
  static std::unique_ptr<WindowManager> start(const std::string& display, std::string* why = nullptr);
  ~WindowManager();
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  pid_t pid() const { return pid_; }
  // Stops it by its pid and waits for it; safe to call twice.
  void stop();

 private:
  explicit WindowManager(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

}  // namespace ostrel::test
