#pragma once
// A private Xvfb on a free display number, for tests and benchmarks.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace ostrel::test {

// xcb_connect under the program's own lock of X connections. The X
// libraries' cookie lookup (libXau) keeps the authority file's name in a
// static buffer, so no two threads of a process may connect at once: a test's
// own connections take the lock the program's connections take.
xcb_connection_t* connect_display(const std::string& display, int* screen = nullptr);

// Whether the server resets (drops its state and every half-open connection)
// when its last client disconnects, as a bare X server does by default.
enum class ServerReset { Never, WhenLastClientLeaves };

class XvfbServer {
 public:
  // Starts Xvfb with one screen of the given size and waits until it accepts
  // clients. Answers nullptr (with the reason in *why) when it cannot start.
  static std::unique_ptr<XvfbServer> start(int width = 1920, int height = 1080, int depth = 24,
                                           const std::vector<std::string>& extra_args = {},
                                           std::string* why = nullptr, ServerReset reset = ServerReset::Never);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // The display name, for example ":12".
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }

  // Stops the server by its pid and waits for it; safe to call twice.
  void stop();

 private:
  XvfbServer(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_;
  std::string display_;
};

// Starts Xvfb with `args` (after the program's name), its output to
// /dev/null and `display_fd`, when not -1, as its descriptor 3. The child's
// pid, or 0 when it could not start.
pid_t spawn_xvfb(const std::vector<std::string>& args, int display_fd = -1);

// Ends a child process: SIGTERM, up to 5 s to exit, then SIGKILL; reaps it
// and sets *pid to 0. Does nothing when *pid is 0 or less.
void stop_child(pid_t* pid);

// Runs a shell command with DISPLAY set to `display`; answers its exit status.
int run_with_display(const std::string& display, const std::string& command);

}  // namespace ostrel::test
