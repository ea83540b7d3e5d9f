#include "support/window_manager.h"

#include "support/xvfb.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

extern char** environ;

namespace ostrel::test {
namespace {

xcb_atom_t atom_of(xcb_connection_t* c, const char* name) {
  auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

bool client_list_holds(xcb_connection_t* c, xcb_window_t root, xcb_atom_t list, xcb_window_t window) {
  auto* prop = xcb_get_property_reply(c, xcb_get_property(c, 0, root, list, XCB_ATOM_WINDOW, 0, 4096), nullptr);
  bool found = false;
  if (prop != nullptr && prop->format == 32) {
    auto* ids = static_cast<const xcb_window_t*>(xcb_get_property_value(prop));
    int n = xcb_get_property_value_length(prop) / 4;
    found = std::find(ids, ids + n, window) != ids + n;
  }
  std::free(prop);
  return found;
}

// True once openbox manages new windows. It announces itself, and even lists
// its clients, before it is done starting, and a window mapped during its
// start can be left alone: so a probe window is mapped until it is managed.
bool wm_manages_windows(const std::string& display, std::chrono::steady_clock::time_point deadline) {
  xcb_connection_t* c = connect_display(display);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return false;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_atom_t list = atom_of(c, "_NET_CLIENT_LIST");
  xcb_window_t probe = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, 0, nullptr);
  bool managed = false;
  while (!managed && std::chrono::steady_clock::now() < deadline) {
    xcb_map_window(c, probe);
    xcb_flush(c);
    for (int i = 0; i < 10 && !managed; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      managed = client_list_holds(c, screen->root, list, probe);
    }
  }
  xcb_destroy_window(c, probe);
  // The next client may be given the probe's window id; a window manager
  // still busy with the probe would take that window for it, with the
  // probe's place and size. So the probe goes only once it has let it go.
  const auto let_go_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (managed && client_list_holds(c, screen->root, list, probe) &&
         std::chrono::steady_clock::now() < let_go_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  xcb_disconnect(c);
  return managed;
}

// A copy of the system's configuration with the minimise animation as asked,
// in a file of its own; empty when there is no system configuration to copy.
std::string write_config(WindowManager::Minimise minimise) {
  std::ifstream system("/etc/xdg/openbox/rc.xml");
  if (!system) return {};
  std::string text((std::istreambuf_iterator<char>(system)), std::istreambuf_iterator<char>());
  const bool animated = minimise == WindowManager::Minimise::animated;
  const std::string other = animated ? "<animateIconify>no</animateIconify>" : "<animateIconify>yes</animateIconify>";
  if (const size_t at = text.find(other); at != std::string::npos) {
    text.replace(at, other.size(), animated ? "<animateIconify>yes</animateIconify>" : "<animateIconify>no</animateIconify>");
  }
  std::string path = (std::filesystem::temp_directory_path() / "ostrel-openbox-XXXXXX.xml").string();
  const int fd = ::mkstemps(path.data(), 4);
  if (fd < 0) return {};
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!written) {
    ::unlink(path.c_str());
    return {};
  }
  return path;
}

}  // namespace

std::unique_ptr<WindowManager> WindowManager::start(const std::string& display, std::string* why, Minimise minimise) {
  auto fail = [&](const std::string& reason) -> std::unique_ptr<WindowManager> {
    if (why) *why = reason;
    return nullptr;
  };
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "DISPLAY=", 8) != 0) env_strings.emplace_back(*e);
  }
  env_strings.push_back("DISPLAY=" + display);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string config = write_config(minimise);
  std::vector<std::string> args = {"openbox", "--sm-disable"};
  if (!config.empty()) {
    args.push_back("--config-file");
    args.push_back(config);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "openbox", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    if (!config.empty()) ::unlink(config.c_str());
    return fail("cannot start openbox (is the openbox package installed?)");
  }
  std::unique_ptr<WindowManager> wm(new WindowManager(pid, std::move(config)));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      wm->pid_ = 0;
      return fail("openbox ended at start");
    }
    if (wm_manages_windows(display, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(1)))) {
      return wm;
    }
  }
  wm->stop();
  return fail("openbox did not take over the screen");
}

void WindowManager::stop() { stop_child(&pid_); }

WindowManager::~WindowManager() {
  stop();
  if (!config_.empty()) ::unlink(config_.c_str());
}

}  // namespace ostrel::test
