#include "main/app_main.h"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <xcb/xcb.h>

#include "backend/capture_backend.h"
#include "backend/portal.h"
#include "dispatch/native_host_loop.h"
#include "main/application.h"
#include "platform/wayland/portal_service.h"

namespace ostrel {
namespace {

bool x_server_answers_probe() {
  xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(conn)) {
    xcb_disconnect(conn);
    return false;
  }
  bool good = false;
  const xcb_setup_t* setup = xcb_get_setup(conn);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  if (it.rem > 0) {
    xcb_get_image_cookie_t cookie =
        xcb_get_image(conn, XCB_IMAGE_FORMAT_Z_PIXMAP, it.data->root, 0, 0, 1, 1, 0xffffffffu);
    xcb_generic_error_t* error = nullptr;
    xcb_get_image_reply_t* reply = xcb_get_image_reply(conn, cookie, &error);
    good = reply != nullptr && error == nullptr;
    std::free(reply);
    std::free(error);
  }
  xcb_disconnect(conn);
  return good;
}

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
  const char* session = std::getenv("XDG_SESSION_TYPE");
  if (session != nullptr && std::strcmp(session, "wayland") == 0) return;
  if (!x_server_answers_probe()) return;
  set_env_or_die("XDG_SESSION_TYPE", "x11");
  set_env_or_die("WAYLAND_DISPLAY", nullptr);
}

bool is_native_host_argument(std::string_view arg) {
  return arg == "--native-host" || arg.starts_with("chrome-extension://") || arg.ends_with(".json") ||
         arg.starts_with("--parent-window");
}

int app_main(int argc, char** argv) {
  // Writes to a closed pipe or socket fail with an error that the writer handles.
  std::signal(SIGPIPE, SIG_IGN);

  force_x11_session();
  if (is_wayland_session()) install_portal_service(make_wayland_portal_service());

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  for (const auto& arg : args) {
    if (is_native_host_argument(arg)) {
      native_host_loop(STDIN_FILENO, STDOUT_FILENO);
      return 0;
    }
  }
  return run_application(args);
}

}  // namespace ostrel
