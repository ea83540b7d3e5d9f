#include "main/app_main.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/capture_backend.h"
#include "backend/desktop_backend.h"
#include "backend/x11_backend.h"
#include "common/named_thread.h"
#include "dispatch/native_host_loop.h"
#include "main/program_exit.h"

namespace ostrel {
namespace {

// How long the start waits for the X server's answer: a server that takes
// connections but does not answer (stopped, hung) must not hold up the start.
constexpr auto kProbeLimit = std::chrono::seconds(5);

void set_env_or_die(const char* name, const char* value) {
  int rc = value ? ::setenv(name, value, 1) : ::unsetenv(name);
  if (rc != 0) {
    std::fprintf(stderr, "cannot change the environment variable %s: %s\n", name, std::strerror(errno));
    std::exit(1);
  }
}

}  // namespace

void force_x11_session() {
  if (std::getenv("DISPLAY") == nullptr) return;
  // Without a Wayland display the session is X11 whatever the server says:
  // nothing to choose, so the start asks the server nothing.
  if (std::getenv("WAYLAND_DISPLAY") == nullptr) return;
  const char* session = std::getenv("XDG_SESSION_TYPE");
  if (session != nullptr && std::strcmp(session, "wayland") == 0) return;
  if (!x_server_answers_probe(kProbeLimit)) return;
  set_env_or_die("XDG_SESSION_TYPE", "x11");
  set_env_or_die("WAYLAND_DISPLAY", nullptr);
}

bool is_browser_argument(std::string_view arg) {
  return arg.starts_with("chrome-extension://") || arg.ends_with(".json") || arg.starts_with("--parent-window");
}

bool is_native_host_argument(std::string_view arg) { return arg == "--native-host" || is_browser_argument(arg); }

int app_main(int argc, char** argv, const ApplicationMode& application) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const auto any_arg = [&args](bool (*test)(std::string_view)) {
    return std::any_of(args.begin(), args.end(), [test](const std::string& arg) { return test(arg); });
  };
  const bool native_host = any_arg(is_native_host_argument);
  // Before anything else: the application executable makes its own start.
  if (!native_host && application.hand_over != nullptr) return application.hand_over(argv);

  // Writes to a closed pipe or socket fail with an error that the writer handles.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts, so that every thread leaves them to the watch.
  const int exit_signals = exit_signal_fd();

  force_x11_session();
  install_session_backend();

  if (native_host) {
    // The host has nothing to save: a method that the end does not reach
    // (an X server that stopped answering) does not hold the exit up.
    // A browser drops the port at a longer message than it takes, and its
    // closing the input is the port's end; a host started otherwise
    // ("--native-host" alone) answers in full, and what was sent before
    // the input's end.
    const bool browser_started = any_arg(is_browser_argument);
    native_host_loop(STDIN_FILENO, STDOUT_FILENO,
                     NativeHostEnd{.stop_fd = exit_signals,
                                   .input_end_is_the_ports = browser_started,
                                   .method_overdue = end_native_host_at_once},
                     browser_started ? std::optional(kBrowserMessageLimit) : std::nullopt);
    finish_threads_or_end();
    return 0;
  }
  return application.run(args);
}

}  // namespace ostrel
