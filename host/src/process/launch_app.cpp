/*
 * Starts the desktop application as a detached copy of this very executable. own_executable finds
 * the binary through /proc/self/exe, and launch_app_method records any port it is given in
 * settings.json. It then refuses unless the binary's file name marks it as the app, and passes the
 * environment built by launch_environment to start_detached_child.
 */
#include "process/launch_app.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/child_process.h"
#include "common/text.h"
#include "datafiles/folders.h"
#include "datafiles/json_files.h"
#include "process/port_probe.h"

extern char** environ;

namespace ostrel {
namespace fs = std::filesystem;
namespace {

Result<std::string> own_executable() {
  std::string buf(256, '\0');
  for (;;) {
    // readlink writes no terminator and cuts a long path silently, so a result that fills the
    // whole buffer may be cut; the loop then retries with twice the room (256, 512, 1024, ...).
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return os_error(errno);
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

std::vector<std::string> launch_environment(bool background) {
  static constexpr std::string_view kWindowVar = "OSR_APP_WINDOW=";
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry = *e;
    // Any inherited OSR_APP_WINDOW entry is dropped so that the appended minimized value is the
    // only one the child sees.
    if (background && entry.starts_with(kWindowVar)) continue;
    env.emplace_back(entry);
  }
  if (background) env.push_back(std::string(kWindowVar) + "minimized");
  return env;
}

HostReply launch_app_method(const Json& params) {
  auto exe = own_executable();
  if (!exe) return Error::wrap(ErrorKind::launch_failed, exe.error());
  const Json* bg = json_member(params, "background");
  const bool background = bg != nullptr && bg->is_boolean() && bg->get<bool>();

  const Json* port_value = json_member(params, "extensionPort");
  // extensionPort wins when both keys are given. The port is stored under both names, and a failed
  // settings write does not stop the launch.
  if (port_value == nullptr) port_value = json_member(params, "desktopAppPort");
  if (auto port = port_number(port_value)) {
    (void)merge_json_file(resolve_home_dir() / "settings.json",
                          Json{{"desktopAppPort", *port}, {"extensionPort", *port}});
  }

  const std::string name = fs::path(*exe).filename().string();
  if (!is_valid_utf8(name) || !name.starts_with("ostrel-app")) {
    return Error::not_available("the desktop app is not installed as the native host (this is the plain Tarnlet host)");
  }

  std::vector<std::string> env = launch_environment(background);
  std::vector<char*> envp;
  // envp points into the strings held by env, which must stay alive until start_detached_child has
  // returned.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  ChildSpec spec;
  spec.program = *exe;
  spec.args = {*exe};
  spec.environment = envp.data();
  auto child = start_detached_child(spec);
  if (!child) return Error::wrap(ErrorKind::launch_failed, child.error());
  return Json{{"launched", true}, {"path", to_utf8_lossy(*exe)}};
}

}  // namespace ostrel
