/*
 * Answers host methods that start programs and report on the machine. run_process hands a command
 * line to /bin/sh through spawn_child, then either passes the shell to a detached reaper thread or
 * reads its output through two pipes with collect_output before waiting for it. launch_app starts
 * the host's own executable the same way, with an edited environment. probe_port_reply tries a
 * nonblocking loopback connection within a fixed time. settings_paths_reply reports the settings
 * files under the resolved home folder, and set_home_dir_reply updates the pointer file before
 * answering with those same paths.
 */
#include "dispatch/process_methods.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>

#include "common/text.h"
#include "datafiles/data_files.h"

extern char** environ;

namespace ostrel {
namespace fs = std::filesystem;
namespace {

// Per-stream cap on captured bytes: 409600 is 400 × 1024.
constexpr size_t kOutputLimit = 409600;
// Total time a port probe waits for a pending connect, measured on a steady clock across
// interrupted polls.
constexpr int kProbeTimeoutMs = 300;

// The pid travels in the void* argument as an integer; waitpid is retried only while interrupted,
// so any other failure just ends the thread.
void* reap_child(void* arg) {
  const auto pid = static_cast<pid_t>(reinterpret_cast<intptr_t>(arg));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return nullptr;
}

// Collects the exit status of a child nobody waits for, so that it does not
// stay behind as a zombie in a long-running host.
void reap_in_background(pid_t pid) {
  // The thread is detached so its resources go when it ends, and 128 KiB of stack is enough for
  // one waitpid; if attributes or the thread cannot be made, the caller is not told.
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return;
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attr, 128 * 1024);
  pthread_t thread;
  ::pthread_create(&thread, &attr, reap_child, reinterpret_cast<void*>(static_cast<intptr_t>(pid)));
  ::pthread_attr_destroy(&attr);
}

// Where the child's standard output and error go: a descriptor of ours, or
// the null device when -1.
struct ChildOutput {
  // -1 opens the null device on descriptor 1 (or 2 for err); any other value is dup2'ed onto it in
  // the child.
  int out = -1;
  int err = -1;
};

// pid is -1 whenever error is non-zero.
struct Spawned {
  pid_t pid = -1;
  int error = 0;  // errno when the start failed
};

// Starts `path` with `args` (args[0] included) and the environment `envp`;
// standard input is the null device.
Spawned spawn_child(const char* path, const std::vector<std::string>& args, char* const* envp,
                          ChildOutput io) {
  // argv points into the strings of `args`, so `args` must outlive posix_spawn; the cast only
  // matches the char* signature POSIX uses.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  // These calls return an error number instead of setting errno, and that number is passed back as
  // Spawned::error.
  if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) return {-1, rc};
  if (int rc = ::posix_spawnattr_init(&attr); rc != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return {-1, rc};
  }
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Descriptors from make_pipe are close-on-exec and above 2, so the dup2 copy on 1 or 2 survives
  // exec while the original closes.
  if (io.out >= 0) {
    ::posix_spawn_file_actions_adddup2(&actions, io.out, 1);
  } else {
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (io.err >= 0) {
    ::posix_spawn_file_actions_adddup2(&actions, io.err, 2);
  } else {
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // The host ignores SIGPIPE and its threads may block signals; a started
  // program gets neither.
  sigset_t defaults;
  // Only SIGPIPE is put back to its default action; the empty mask leaves no signal blocked in the
  // child.
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t mask;
  sigemptyset(&mask);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setsigmask(&attr, &mask);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = -1;
  // Failure comes back in the return value, not errno.
  int rc = ::posix_spawn(&pid, path, &actions, &attr, argv.data(), envp);
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {-1, rc};
  return {pid, 0};
}

// A close-on-exec pipe whose ends lie above the standard descriptors, so that
// placing them on 1 and 2 in the child cannot overwrite one another.
bool make_pipe(int fds[2]) {
  // pipe2 can return 0, 1 or 2 when the host has closed a standard descriptor; such an end is
  // moved to the lowest free descriptor from 3 on, e.g. {0, 3} becomes {4, 3} when 4 is free.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (fds[i] > 2) continue;
    int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    // errno is saved before close can change it and restored, so the caller sees the fcntl
    // failure.
    int err = errno;
    ::close(fds[i]);
    fds[i] = moved;
    if (moved < 0) {
      ::close(fds[1 - i]);
      errno = err;
      return false;
    }
  }
  return true;
}

// more is set once any byte beyond kOutputLimit was dropped.
struct Captured {
  std::string kept;  // the first kOutputLimit bytes
  bool more = false;
};

// Reads both pipes until both reach end of input. Bytes past the limit are
// read and dropped, so a chatty child never blocks on a full pipe. Closes the
// descriptors; answers 0 or the errno of a failure.
int collect_output(int out_fd, int err_fd, Captured& out, Captured& err) {
  // poll skips an entry whose fd is -1, which is how a finished stream drops out of the loop.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  Captured* sinks[2] = {&out, &err};
  char buf[65536];
  int failure = 0;
  while (failure == 0 && (fds[0].fd >= 0 || fds[1].fd >= 0)) {
    // No timeout: this waits as long as anything holds a write end open, including a process the
    // shell started in the background.
    if (::poll(fds, 2, -1) < 0) {
      if (errno != EINTR) failure = errno;
      continue;
    }
    for (int i = 0; i < 2 && failure == 0; ++i) {
      // Any revents bit, POLLHUP included, leads to a read, which returns 0 at end of input.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0) {
        if (errno != EINTR && errno != EAGAIN) failure = errno;
        continue;
      }
      if (n == 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        continue;
      }
      Captured& sink = *sinks[i];
      // kept never grows past kOutputLimit, so room cannot underflow; e.g. with 409000 kept and
      // 1000 read, 600 are appended, 400 dropped and more set.
      size_t room = kOutputLimit - sink.kept.size();
      size_t take = std::min(room, static_cast<size_t>(n));
      sink.kept.append(buf, take);
      if (take < static_cast<size_t>(n)) sink.more = true;
    }
  }
  // After a failure one or both descriptors are still open; after success both are already -1.
  for (auto& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  return failure;
}

// Only the file name is single-quoted, each ' becoming '\'' (close, escaped quote, reopen);
// arguments follow as shell text that the shell splits and expands, e.g. it's gives 'it'\''s' then
// a space and the arguments.
std::string shell_command_line(std::string_view file_name, std::string_view arguments) {
  std::string escaped;
  for (char c : file_name) {
    if (c == '\'') {
      escaped += "'\\''";
    } else {
      escaped.push_back(c);
    }
  }
  return "'" + escaped + "' " + std::string(arguments);
}

// A path that is not valid UTF-8 fails the reply instead of being altered.
Result<std::string> utf8_path_text(const fs::path& path) {
  std::string text = path.string();
  if (!is_valid_utf8(text)) return invalid_utf8_path_error();
  return text;
}

// readlink neither terminates nor reports truncation, so a result filling the buffer is retried
// with double the size: 256, 512, 1024 and so on.
Result<std::string> own_executable() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Error{os_error_text(errno)};
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Accepts JSON integers from 1 to 65535; unsigned values are clamped to 65536 before the cast so
// huge numbers cannot wrap into range, e.g. 2^64−1 becomes 65536 and is refused, as are 0 and −5.
std::optional<uint16_t> port_number(const Json* v) {
  if (v == nullptr || !(v->is_number_unsigned() || v->is_number_integer())) return std::nullopt;
  int64_t n = v->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(v->get<uint64_t>(), 65536))
                                      : v->get<int64_t>();
  if (n < 1 || n > 65535) return std::nullopt;
  return static_cast<uint16_t>(n);
}

}  // namespace

// Without a true waitForExit the reply comes once the shell starts, with exitCode null; otherwise
// it comes after both streams end and the shell is waited for.
HostReply run_process_reply(const Json& params) {
  const Json* file = json_member(params, "fileName");
  if (file == nullptr || !file->is_string()) return Error{"Missing string param 'fileName'"};
  const std::string& file_name = file->get_ref<const std::string&>();
  const Json* args = json_member(params, "arguments");
  const Json* wait = json_member(params, "waitForExit");
  const bool wait_for_exit = wait != nullptr && wait->is_boolean() && wait->get<bool>();
  const std::string command =
      shell_command_line(file_name, args != nullptr && args->is_string() ? args->get_ref<const std::string&>() : "");
  auto failed = [&](int err) { return Error{"run_failed: " + file_name + ": " + os_error_text(err)}; };
  // A NUL cannot pass through argv, so it fails as EINVAL before anything starts.
  if (command.find('\0') != std::string::npos) return failed(EINVAL);
  const std::vector<std::string> argv = {"/bin/sh", "-c", command};

  if (!wait_for_exit) {
    Spawned child = spawn_child("/bin/sh", argv, environ, {});
    if (child.error != 0) return failed(child.error);
    reap_in_background(child.pid);
    return Json{{"exitCode", nullptr}};
  }

  int out_pipe[2];
  int err_pipe[2];
  if (!make_pipe(out_pipe)) return failed(errno);
  if (!make_pipe(err_pipe)) {
    // errno is saved before the closes below can change it.
    int err = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return failed(err);
  }
  // The parent closes its write ends right after spawning, whatever the outcome; while it held
  // them the pipes would never reach end of input.
  Spawned child = spawn_child("/bin/sh", argv, environ, {out_pipe[1], err_pipe[1]});
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (child.error != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return failed(child.error);
  }
  Captured out;
  Captured err;
  // The child may still be running after a read failure, so it goes to a reaper instead of being
  // waited for here.
  if (int failure = collect_output(out_pipe[0], err_pipe[0], out, err); failure != 0) {
    reap_in_background(child.pid);
    return failed(failure);
  }
  int status = 0;
  // Waiting only after both pipes are drained keeps a child blocked on a full pipe from stalling
  // the host.
  while (::waitpid(child.pid, &status, 0) < 0) {
    if (errno != EINTR) return failed(errno);
  }
  // A shell ended by a signal gives exitCode null; captured bytes are made valid UTF-8 with
  // ill-formed sequences replaced.
  return Json{{"exitCode", WIFEXITED(status) ? Json(WEXITSTATUS(status)) : Json(nullptr)},
              {"outputTruncated", out.more || err.more},
              {"stderr", to_utf8_lossy(err.kept)},
              {"stdout", to_utf8_lossy(out.kept)}};
}

HostReply probe_port_reply(const Json& params) {
  auto port = port_number(json_member(params, "port"));
  if (!port) return Error{"probe_port: port missing"};
  bool open = false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(*port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      open = true;
    } else if (errno == EINPROGRESS) {
      using Clock = std::chrono::steady_clock;
      const auto deadline = Clock::now() + std::chrono::milliseconds(kProbeTimeoutMs);
      for (;;) {
        // The time left is recomputed each pass, so an interrupted poll does not restart the full
        // 300 ms.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r > 0) {
          int so_error = 0;
          socklen_t len = sizeof so_error;
          // Writability alone is not success; SO_ERROR tells whether the pending connection
          // completed or was refused.
          open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 && so_error == 0;
        }
        break;
      }
    }
    ::close(fd);
  }
  return Json{{"open", open}, {"port", *port}};
}

HostReply settings_paths_reply() {
  const fs::path home = resolve_home_dir();
  // paths[i] pairs with text[i] in the reply, and paths[3] and paths[5] also give the modification
  // times of keys.json and settings.json.
  const fs::path paths[] = {default_home_dir(), home / "settings.example.json", home, home / "keys.json",
                            data_folder() / "config.json", home / "settings.json"};
  std::string text[std::size(paths)];
  for (size_t i = 0; i < std::size(paths); ++i) {
    auto t = utf8_path_text(paths[i]);
    // One path that is not valid UTF-8 fails the whole reply.
    if (!t) return Error{"settings_failed: " + t.error()};
    text[i] = std::move(*t);
  }
  return Json{{"defaultHomeDir", text[0]},
              {"examplePath", text[1]},
              {"freeTierKey", std::string(kFreeTierKey)},
              {"homeDir", text[2]},
              {"keysMtime", file_mtime_ms(paths[3])},
              {"keysPath", text[3]},
              {"pointerPath", text[4]},
              {"settingsMtime", file_mtime_ms(paths[5])},
              {"settingsPath", text[5]}};
}

HostReply set_home_dir_reply(const Json& params) {
  const Json* p = json_member(params, "path");
  // A blank path after trimming stores homeDir as null when merging, or leaves it out of a fresh
  // file.
  const std::string path(p != nullptr && p->is_string() ? trim_text(p->get_ref<const std::string&>()) : "");
  const fs::path folder = data_folder();
  std::error_code ec;
  // The error code is not checked; a missing folder shows only as a failed save below.
  fs::create_directories(folder, ec);
  const fs::path config = folder / "config.json";
  const Json home_dir = path.empty() ? Json(nullptr) : Json(path);

  // A readable pointer file is merged, so that other members and concurrent
  // writers in this process are kept; a broken one is replaced.
  Status saved;
  auto loaded = load_json_file(config);
  // The file is merged when it loads or is "missing"; any other load error replaces it with an
  // object holding only homeDir, or an empty one for a blank path.
  if (loaded.ok() || loaded.error() == "missing") {
    auto merged = merge_json_file(config, Json{{"homeDir", home_dir}});
    if (!merged) saved = Error{merged.error()};
  } else {
    Json fresh = Json::object();
    if (!path.empty()) fresh["homeDir"] = path;
    saved = save_json_file(config, fresh);
  }
  if (!saved) return Error{"settings_failed: " + saved.error()};
  // The reply is computed after the save.
  return settings_paths_reply();
}

// Copies environ entry by entry; with background every OSR_APP_WINDOW entry is dropped so that
// exactly one, set to minimized, remains.
std::vector<std::string> launch_environment(bool background) {
  static constexpr std::string_view kWindowVar = "OSR_APP_WINDOW=";
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry = *e;
    if (background && entry.starts_with(kWindowVar)) continue;
    env.emplace_back(entry);
  }
  if (background) env.push_back(std::string(kWindowVar) + "minimized");
  return env;
}

HostReply launch_app_reply(const Json& params) {
  auto exe = own_executable();
  if (!exe) return Error{"launch_failed: " + exe.error()};
  const Json* bg = json_member(params, "background");
  const bool background = bg != nullptr && bg->is_boolean() && bg->get<bool>();

  const Json* port_value = json_member(params, "extensionPort");
  // desktopAppPort is read only when extensionPort is absent, not when it is invalid.
  if (port_value == nullptr) port_value = json_member(params, "desktopAppPort");
  // A valid port is written to settings.json under both names before the name check below, and a
  // failed merge does not stop the launch.
  if (auto port = port_number(port_value)) {
    (void)merge_json_file(resolve_home_dir() / "settings.json",
                          Json{{"desktopAppPort", *port}, {"extensionPort", *port}});
  }

  const std::string name = fs::path(*exe).filename().string();
  // Only an executable whose file name begins with ostrel-app starts itself; any other gets
  // not_available.
  if (!is_valid_utf8(name) || !name.starts_with("ostrel-app")) {
    return Error{"not_available: the desktop app is not installed as the native host (this is the plain Tarnlet host)"};
  }

  std::vector<std::string> env = launch_environment(background);
  std::vector<char*> envp;
  // envp points into `env`, which must stay alive until spawn_child returns.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // argv is just the executable path, and all three standard streams are the null device.
  Spawned child = spawn_child(exe->c_str(), {*exe}, envp.data(), {});
  if (child.error != 0) return Error{"launch_failed: " + os_error_text(child.error)};
  reap_in_background(child.pid);
  return Json{{"launched", true}, {"path", to_utf8_lossy(*exe)}};
}

HostReply select_region_reply(const Json& params) {
  // A display object, when given, must parse as a rectangle, or its error replaces not_available.
  if (const Json* display = json_member(params, "display"); display != nullptr && display->is_object()) {
    auto rect = parse_rect_param(*display, "display");
    if (!rect) return Error{rect.error()};
  }
  return Error{
      "not_available: select_region is Windows-only in this host version \xe2\x80\x94 use the OS selector "
      "(macOS: screencapture -i via run_process) or capture_desktop plus an in-extension area selection"};
}

HostReply clipboard_stub_reply(std::string_view method, const Json&) {
  // Each clipboard name maps to its fixed error; any other name gets the unknown-method reply.
  if (method == "read_clipboard_text" || method == "write_clipboard_text") {
    return Error{"not_implemented: " + std::string(method) + " on this platform"};
  }
  if (method == "read_clipboard_image" || method == "get_clipboard_sequence") {
    return Error{"unsupported: clipboard image access is Windows-only for now"};
  }
  return unknown_method(method);
}

}  // namespace ostrel
